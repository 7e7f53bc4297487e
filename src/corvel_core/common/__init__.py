from .utils import (
    convert_modules_to_statements,
    format_code,
    format_with_black,
    format_with_isort,
)
from .mixins import LoggingMixin
from .pickler import CorvelForkingPickler
