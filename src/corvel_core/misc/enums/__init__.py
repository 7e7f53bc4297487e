from .node_phase import CorvelNodePhase
from .run_hook import CorvelRunHookProcedure, CorvelRunHookStatus
from .run_phase import CorvelRunPhase
from .sched_mode import CorvelSchedMode
from .spill_phase import CorvelSpillPhase
