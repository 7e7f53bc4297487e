from .utils import get_ipython_shell, is_io_redirected, is_zmq_ipython_shell
from .shell_launcher import CorvelIPShellLauncher
