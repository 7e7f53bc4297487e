from .captured import CorvelCapturedModel
from .pipeline import (
    CorvelComponentMetadataModel,
    CorvelComponentModel,
    CorvelComponentOutputsSummaryModel,
    CorvelComponentRemoteConfigModel,
    CorvelRunHookDataModel,
)
from .cache import CorvelCacheModel
from .node_runner import CorvelExecutionRequestModel, CorvelExecutionResponseModel
