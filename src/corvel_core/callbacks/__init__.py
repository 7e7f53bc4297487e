from .api_notifier import CorvelRunHook
