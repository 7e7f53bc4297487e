from .enums import (
    CorvelNodePhase,
    CorvelRunHookProcedure,
    CorvelRunHookStatus,
    CorvelRunPhase,
    CorvelSchedMode,
    CorvelSpillPhase,
)
from .error import CorvelPipelineError
