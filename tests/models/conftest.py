"""Fixtures of the record tests; they run under pydantic 2 and again under pydantic 1.10."""

import pydantic
import pytest

# The real major version of the installed library, read once before any test fakes it.
PYDANTIC_V1 = pydantic.VERSION.startswith("1.")


def _dump(record):
    return record.dict() if PYDANTIC_V1 else record.model_dump()


def _dump_json(record):
    return record.json() if PYDANTIC_V1 else record.model_dump_json()


@pytest.fixture
def dump():
    """All fields of a record as a dict, in field order, through the library's own call."""
    return _dump


@pytest.fixture
def dump_json():
    """The library's JSON serialiser of the installed major version."""
    return _dump_json


@pytest.fixture
def pydantic_version(monkeypatch):
    """Pretend another pydantic version text; monkeypatch puts the real one back."""

    def set_version(text):
        monkeypatch.setattr(pydantic, "__version__", text)

    return set_version
