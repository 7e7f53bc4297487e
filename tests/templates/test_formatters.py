"""The two formatters that every export runs: black, then the import sorter."""
import black
import isort
import pytest

from corvel_core.common.utils import format_with_black, format_with_isort

SOURCE = "import sys,os\nx=[1,2]\n"


@pytest.mark.parametrize("formatter,reference", [
    (format_with_black, lambda code: black.format_str(code, mode=black.Mode())),
    (format_with_isort, isort.code),
])
def test_formatters_format_like_the_tools(formatter, reference):
    result = formatter(code=SOURCE)
    assert type(result) is str and result == reference(SOURCE) != SOURCE


@pytest.mark.parametrize("formatter", [format_with_black, format_with_isort])
@pytest.mark.parametrize("code", [b"x = 1\n", None, 1])
def test_formatters_take_only_text(formatter, code):
    with pytest.raises(TypeError):
        formatter(code=code)


@pytest.mark.parametrize("code", [
    "# isort: skip_file\nimport sys\nimport os\n",
    '"""Pipeline isort: skip_file, exported."""\nimport sys\nimport os\n',
])
def test_a_skip_file_comment_leaves_the_imports_alone(code):
    assert format_with_isort(code=code) == code
