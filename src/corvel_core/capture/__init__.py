from .output_tap import CorvelOutputTap
from .captured_io import CorvelCapturedIO
