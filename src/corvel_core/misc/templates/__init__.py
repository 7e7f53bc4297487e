from .kubeflow_export import KubeflowExportBase, KubeflowExportComponent, KubeflowExportPipeline
from .render_core import RenderCore, SingletonInstance
from .script_export import ScriptExport
