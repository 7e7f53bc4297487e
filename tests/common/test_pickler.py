"""The forking pickler: cloudpickle's serialisation with a recorded registration."""

import io
import pickle
import pickletools
import subprocess
import sys

import cloudpickle
import pytest

from corvel_core.common import CorvelForkingPickler


@pytest.fixture
def reducers():
    """The shared mapping, restored afterwards: registrations live as long as the class."""
    mapping = CorvelForkingPickler._extra_reducers
    saved = dict(mapping)
    yield mapping
    mapping.clear()
    mapping.update(saved)


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


def reduce_point(p):
    return (str, ("reduced",))


def dumps(pickler_cls, obj, **kwargs):
    buf = io.BytesIO()
    pickler_cls(buf, **kwargs).dump(obj)
    return buf.getvalue()


def first_protocol(data):
    op, arg, _ = next(pickletools.genops(data))
    assert op.name == "PROTO"
    return arg


def test_mapping_is_empty_at_import():
    code = ("from corvel_core.common.pickler import CorvelForkingPickler as P; "
            "print(type(P._extra_reducers).__name__, len(P._extra_reducers))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["dict", "0"]


def test_serialises_as_cloudpickle_does():
    scale = 3
    fn = lambda v: v * scale  # noqa: E731 - by value, which plain pickle cannot do
    data = dumps(CorvelForkingPickler, fn)
    assert data == dumps(cloudpickle.Pickler, fn)
    assert pickle.loads(data)(2) == 6
    assert issubclass(CorvelForkingPickler, cloudpickle.Pickler)


@pytest.mark.parametrize("kwargs,protocol", [({}, cloudpickle.DEFAULT_PROTOCOL),
                                             ({"protocol": None}, cloudpickle.DEFAULT_PROTOCOL),
                                             ({"protocol": 2}, 2)])
def test_protocol(kwargs, protocol):
    assert first_protocol(dumps(CorvelForkingPickler, {"a": 1}, **kwargs)) == protocol


def test_buffer_callback_is_passed_through():
    buffers = []
    payload = pickle.PickleBuffer(bytearray(b"out-of-band"))
    buf = io.BytesIO()
    CorvelForkingPickler(buf, 5, buffers.append).dump(payload)
    assert len(buffers) == 1
    assert bytes(pickle.loads(buf.getvalue(), buffers=buffers)) == b"out-of-band"


def test_register_records_and_the_last_one_wins(reducers):
    other = lambda p: (str, ("other",))  # noqa: E731
    assert CorvelForkingPickler.register(Point, reduce_point) is None
    CorvelForkingPickler.register(Point, other)
    assert reducers[Point] is other


def test_subclasses_share_the_mapping_unless_they_have_their_own(reducers):
    class Shared(CorvelForkingPickler):
        pass

    class Own(CorvelForkingPickler):
        _extra_reducers = {}

    Shared.register(Point, reduce_point)
    assert CorvelForkingPickler._extra_reducers[Point] is reduce_point
    assert Shared._extra_reducers is reducers
    Own.register(int, reduce_point)
    assert Own._extra_reducers == {int: reduce_point}
    assert int not in reducers


def test_registration_does_not_change_serialisation(reducers):
    point = Point(1, 2)
    before = dumps(CorvelForkingPickler, point)
    CorvelForkingPickler.register(Point, reduce_point)
    after = dumps(CorvelForkingPickler, point)
    assert after == before
    back = pickle.loads(after)
    assert type(back) is Point and (back.x, back.y) == (1, 2)


@pytest.mark.parametrize(
    "make",
    [
        lambda: CorvelForkingPickler(),
        lambda: CorvelForkingPickler(io.BytesIO(), None, None, "extra"),
        lambda: CorvelForkingPickler(io.BytesIO(), fix_imports=True),
        lambda: CorvelForkingPickler.register(Point),
        lambda: CorvelForkingPickler.register(Point, reduce_point, "extra"),
    ],
)
def test_wrong_arguments_raise_type_error(make, reducers):
    with pytest.raises(TypeError):
        make()


def test_base_constructor_errors_propagate():
    with pytest.raises(ValueError):
        CorvelForkingPickler(io.BytesIO(), protocol=99)
    with pytest.raises(TypeError):
        CorvelForkingPickler(object())
