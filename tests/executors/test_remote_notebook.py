"""What a notebook shows when the remote worker does not answer the ping: the component's error,
shown as a failing cell's is (a real Jupyter server, its kernel driven over the websocket)."""

from helpers import free_port
from notebook_client import NODE, STDERR, STDOUT, tagged
from notebook_client import notebook, server  # noqa: F401 (fixtures)

REMOTE = """
from corvel_core.misc.models import CorvelComponentMetadataModel, CorvelComponentRemoteConfigModel
remote = CorvelComponentMetadataModel(remoteExecution=CorvelComponentRemoteConfigModel(
    backend={url!r}, broker={url!r}))
"""


def shown(messages, component_id):
    """The text of every display of the component, whatever its kind."""
    return "".join(m["content"]["data"].get(key, "") for m in tagged(messages, component_id)
                   if m["msg_type"] == "display_data" for key in (STDOUT, STDERR, "text/plain"))


def test_a_failed_ping_shows_its_error_as_a_failing_cell_does(notebook):
    url = f"redis://127.0.0.1:{free_port()}/0"
    messages, reply, _ = notebook.execute(
        NODE + REMOTE.format(url=url)
        + "node = CorvelComponentGraphNode('comp-ping', 'train', 'x = 1', metadata=remote)\n"
          "node.execute()\n"
          "failing = CorvelComponentGraphNode('comp-fail', 'fails', '1/0')\n"
          "failing.execute()\n"
          "print(node.status.value, failing.status.value)")
    assert reply["status"] == "ok", reply
    ping_text = shown(messages, "comp-ping")
    assert "An error occurred creating CorvelRemoteNodeRunner: " in ping_text
    assert "The remote worker could not be reached (broker redis://127.0.0.1:" in ping_text
    # Shown through the same kind of messages as the failing cell's error.
    kinds = lambda cid: {(m["msg_type"], tuple(sorted(m["content"]["data"])))  # noqa: E731
                         for m in tagged(messages, cid) if m["msg_type"] == "display_data"}
    assert kinds("comp-ping") and kinds("comp-ping") <= kinds("comp-fail")
