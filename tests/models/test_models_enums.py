"""Status, event and mode enumerations: shape, equality, lookups and their pickled form."""

import json
import pickle
import pickletools
from enum import Enum

import pytest

from corvel_core import misc
from corvel_core.misc.enums.node_phase import CorvelNodePhase
from corvel_core.misc.enums.run_hook import CorvelRunHookProcedure, CorvelRunHookStatus
from corvel_core.misc.enums.run_phase import CorvelRunPhase
from corvel_core.misc.enums.sched_mode import CorvelSchedMode
from corvel_core.misc.enums.spill_phase import CorvelSpillPhase

PHASES = [("INVALID", "invalid"), ("RUNNING", "running"), ("SUCCESSFUL", "successful"),
          ("FAILED", "failed")]

# (class, module, value type, docstring, members in declaration order)
ENUMS = [
    (CorvelRunHookProcedure, "corvel_core.misc.enums.run_hook", str,
     "Data structure for the procedure of the CorvelCallback.",
     [("PIPELINE_UPDATED", "pipeline:updated"), ("PARAMETERS_UPDATED", "parameters:updated"),
      ("DISKCACHE_UPDATED", "diskcache:updated"), ("HPO_CANCELED", "HPO:canceled"),
      ("HPO_COMPLETED", "HPO:completed"), ("HPO_EARLY_STOPPED", "HPO:early_stopped"),
      ("HPO_ERROR", "HPO:error"), ("HPO_INPUT_ERROR", "HPO:input_error"),
      ("HPO_TARGET_VALUE", "HPO:target_value"), ("HPO_TRIAL_EXECUTED", "HPO:trial_executed")]),
    (CorvelRunHookStatus, "corvel_core.misc.enums.run_hook", str,
     "Data structure for the status of the CorvelCallback.",
     [("SUCCESSFUL", "successful"), ("FAILED", "failed")]),
    (CorvelRunPhase, "corvel_core.misc.enums.run_phase", str,
     "Data structure for the status of the CorvelPipeline.", PHASES),
    (CorvelSpillPhase, "corvel_core.misc.enums.spill_phase", str,
     "Data structure for the state of the CorvelDiskcache.",
     [("UNCACHED", "uncached"), ("UPDATING", "updating"), ("CACHED", "cached"),
      ("FAILED", "failed")]),
    (CorvelNodePhase, "corvel_core.misc.enums.node_phase", str,
     "Data structure for the status of the CorvelComponent.", PHASES),
    (CorvelSchedMode, "corvel_core.misc.enums.sched_mode", int, "DAG execution types.",
     [("SINGLE_THREAD", 0), ("MULTI_THREAD", 1), ("MULTI_PROCESS", 2), ("SERVER_DISPATCH", 3)]),
]
ENUM_IDS = [e[0].__name__ for e in ENUMS]
MEMBERS = [(cls, name, value) for cls, _, _, _, members in ENUMS for name, value in members]
MEMBER_IDS = [f"{cls.__name__}.{name}" for cls, name, _ in MEMBERS]


@pytest.mark.parametrize("cls,module,mixin,doc,members", ENUMS, ids=ENUM_IDS)
def test_class_shape(cls, module, mixin, doc, members):
    assert cls.__bases__ == (mixin, Enum)
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ == doc
    assert [(m.name, m.value) for m in cls] == members
    # No aliases and nothing public besides the members.
    assert list(cls.__members__) == [name for name, _ in members]
    assert [k for k in vars(cls) if not k.startswith("_")] == [name for name, _ in members]


@pytest.mark.parametrize("cls,name,value", MEMBERS, ids=MEMBER_IDS)
def test_member_is_its_value(cls, name, value):
    member = cls[name]
    assert isinstance(member, type(value))
    assert member == value and hash(member) == hash(value)
    assert cls(value) is member
    assert json.dumps({"v": member}) == json.dumps({"v": value})


@pytest.mark.parametrize("cls", [CorvelRunPhase, CorvelSpillPhase, CorvelNodePhase],
                         ids=lambda c: c.__name__)
def test_phase_names_are_upper_cased_values(cls):
    # The component's stored form reads a phase back by its upper-cased text.
    for member in cls:
        assert member.name == member.value.upper()
        assert cls[member.value.upper()] is member


def test_equal_values_compare_equal_across_enumerations():
    failed = [CorvelNodePhase.FAILED, CorvelSpillPhase.FAILED, CorvelRunPhase.FAILED,
              CorvelRunHookStatus.FAILED]
    for a in failed:
        assert a == "failed"
        for b in failed:
            assert a == b
    assert CorvelNodePhase.SUCCESSFUL == CorvelRunHookStatus.SUCCESSFUL
    # Equal, yet separate enumerations.
    assert CorvelRunPhase.FAILED is not CorvelNodePhase.FAILED
    assert CorvelRunPhase.FAILED not in CorvelNodePhase
    assert CorvelSchedMode.MULTI_PROCESS == 2
    assert CorvelSchedMode(3) is CorvelSchedMode.SERVER_DISPATCH
    assert CorvelRunHookProcedure("HPO:early_stopped") is CorvelRunHookProcedure.HPO_EARLY_STOPPED


@pytest.mark.parametrize("cls,key,error", [
    (CorvelSpillPhase, "DIRTY", KeyError),
    (CorvelSpillPhase, "cached", KeyError),  # names are upper case
    (CorvelNodePhase, "Failed", KeyError),
    (CorvelRunHookStatus, "", KeyError),
], ids=repr)
def test_lookup_by_unknown_name(cls, key, error):
    with pytest.raises(error):
        cls[key]


@pytest.mark.parametrize("cls,value", [
    (CorvelRunHookProcedure, "hpo:early_stopped"),  # lookup by value is case-sensitive
    (CorvelRunHookProcedure, "HPO_EARLY_STOPPED"),
    (CorvelNodePhase, "FAILED"),
    (CorvelSchedMode, 4),
    (CorvelSchedMode, "2"),
], ids=repr)
def test_lookup_by_unknown_value(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def _pickle_args(data):
    """The class reference and the literal arguments in a pickle stream."""
    strings, globals_ = [], []
    for opcode, arg, _ in pickletools.genops(data):
        if opcode.name == "GLOBAL":
            globals_.append(tuple(arg.split(" ")))
        elif opcode.name == "STACK_GLOBAL":
            globals_.append(tuple(strings[-2:]))
        elif isinstance(arg, str) and "UNICODE" in opcode.name:
            strings.append(arg)
        elif arg is not None and opcode.name in ("INT", "BININT", "BININT1", "BININT2",
                                                   "LONG", "LONG1"):
            strings.append(arg)
    return globals_, strings


@pytest.mark.parametrize("protocol", sorted({0, 2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL}))
@pytest.mark.parametrize("cls,name,value", MEMBERS, ids=MEMBER_IDS)
def test_pickled_member_names_its_class_and_carries_its_value(cls, name, value, protocol):
    data = pickle.dumps(cls[name], protocol=protocol)
    assert pickle.loads(data) is cls[name]
    globals_, literals = _pickle_args(data)
    assert globals_ == [(cls.__module__, cls.__name__)]
    assert value in literals
    assert name not in literals or name == value


def test_package_re_exports():
    assert misc.CorvelNodePhase is CorvelNodePhase
    assert misc.CorvelSpillPhase is CorvelSpillPhase
    assert misc.CorvelRunHookProcedure is CorvelRunHookProcedure
    assert misc.CorvelRunHookStatus is CorvelRunHookStatus
