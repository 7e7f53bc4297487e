"""Every module of the package is an extension module, and its classes name it."""

import importlib
import importlib.machinery
import inspect

import pytest

# (dotted module path, classes it defines). Extended as modules land.
MODULES = [
    # Enumerations and records
    ("corvel_core.misc.enums.run_hook", ["CorvelRunHookProcedure", "CorvelRunHookStatus"]),
    ("corvel_core.misc.enums.run_phase", ["CorvelRunPhase"]),
    ("corvel_core.misc.enums.spill_phase", ["CorvelSpillPhase"]),
    ("corvel_core.misc.enums.node_phase", ["CorvelNodePhase"]),
    ("corvel_core.misc.enums.sched_mode", ["CorvelSchedMode"]),
    ("corvel_core.misc.models.captured", ["CorvelCapturedModel"]),
    ("corvel_core.misc.models.node_runner",
     ["CorvelExecutionRequestModel", "CorvelExecutionResponseModel"]),
    ("corvel_core.misc.models.cache", ["CorvelCacheModel"]),
    ("corvel_core.misc.models.pipeline",
     ["CorvelComponentOutputsSummaryModel", "CorvelComponentRemoteConfigModel",
      "CorvelComponentMetadataModel", "CorvelComponentModel", "CorvelRunHookDataModel"]),

    # Pipeline error
    ("corvel_core.misc.error", ["CorvelPipelineError"]),

    # Kernel integration
    ("corvel_core.ipython.utils", []),
    ("corvel_core.ipython.shell_launcher", ["CorvelIPShellLauncher"]),
    ("corvel_core.ipython.iosub_relay", ["CorvelIosubRelay"]),

    # Output capture
    ("corvel_core.capture.output_tap", ["CorvelOutputTap"]),
    ("corvel_core.capture.captured_io", ["CorvelCapturedIO"]),

    # Component execution
    ("corvel_core.executors.utils", []),
    ("corvel_core.executors.node_runner.run_routines", []),
    ("corvel_core.executors.remote_executor.tasks",
     ["CorvelRemotePingTask", "CorvelRemoteComponentExecuteTask"]),
    ("corvel_core.executors.remote_executor.queue_app", ["ClaimingExecuteTask"]),
    ("corvel_core.executors.remote_runner", ["CorvelRemoteNodeRunner"]),

    # Code-cell component
    ("corvel_core.components.graph_node", ["CorvelComponentGraphNode"]),

    # Common utilities
    ("corvel_core.common.utils", []),
    ("corvel_core.common.info", []),
    ("corvel_core.common.mixins", ["LoggingMixin"]),
    ("corvel_core.common.pickler", ["CorvelForkingPickler"]),

    # Server notification
    ("corvel_core.callbacks.api_notifier", ["CorvelRunHook"]),

    # Hyper-parameter optimisation
    ("corvel_core.parameters_optimizer.callbacks.hook_contract", ["ICorvelHPOCallback"]),
    ("corvel_core.parameters_optimizer.callbacks.trial_feed", ["CorvelHPOTrialFeedCallback"]),
    ("corvel_core.parameters_optimizer.callbacks.patience_guard",
     ["CorvelHPOPatienceGuardCallback"]),
    ("corvel_core.parameters_optimizer.optimizers.tuning_engine", ["CorvelHPOptimizer"]),

    # Pipeline export templates
    ("corvel_core.misc.templates.render_core", ["SingletonInstance", "RenderCore"]),
    ("corvel_core.misc.templates.kubeflow_export",
     ["KubeflowExportBase", "KubeflowExportComponent", "KubeflowExportPipeline"]),
    ("corvel_core.misc.templates.script_export", ["ScriptExport"]),
]


@pytest.mark.parametrize("dotted,classes", MODULES, ids=[m for m, _ in MODULES])
def test_module_is_extension_and_names_its_classes(dotted, classes):
    module = importlib.import_module(dotted)
    assert any(module.__file__.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES), \
        module.__file__
    assert not module.__file__.endswith(".py")
    for name in classes:
        cls = getattr(module, name)
        assert inspect.isclass(cls)
        assert cls.__module__ == dotted
        assert cls.__qualname__ == name
