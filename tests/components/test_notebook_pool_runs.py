"""What a notebook sees of pool runs through the relay, over a real Jupyter server's websocket:
a run that its cell does not wait for shows under that cell, however many cells run meanwhile,
and each run's closing messages wait for its own output, also when an identical run before it
gave up waiting."""

import pytest

from notebook_client import NODE, STDERR, STDOUT, Notebook, relay_and_pool, tagged
from notebook_client import server  # noqa: F401 (fixture)


class RecordingNotebook(Notebook):
    """A notebook that keeps every message it receives, of every cell, in arrival order, and
    the id of the last request it sent."""

    def __init__(self, base, token):
        self.seen, self.last_sent = [], None
        super().__init__(base, token)

    def send(self, msg_type, content, channel="shell"):
        self.last_sent = super().send(msg_type, content, channel)
        return self.last_sent

    def receive(self, deadline):
        msg = super().receive(deadline)
        self.seen.append(msg)
        return msg

    def cell(self, code):
        """Runs a cell that must succeed; gives its request's id."""
        _, reply, _ = self.execute(code)
        assert reply["status"] == "ok", reply
        return self.last_sent


@pytest.fixture
def notebook(server):  # noqa: F811
    nb = RecordingNotebook(*server)
    try:
        yield nb
    finally:
        nb.close()


def pool_setup(*lines):
    return NODE + "\n".join([*relay_and_pool(), *lines])


TEARDOWN = "pool.terminate(); pool.join(); relay.close()"

PRINTS_LATE = "import time\nprint('first')\ntime.sleep(0.3)\nprint('second')"
FAILS_LATE = "import time\nprint('first')\ntime.sleep(0.3)\nraise ValueError('late failure')"


def parent_of(msg):
    return msg["parent_header"].get("msg_id")


def test_an_unwaited_pool_run_shows_under_the_cell_that_submitted_it(notebook):
    """Each run is submitted by a cell that returns at once; the next cell waits for the run's
    handle. Everything of the run (its busy status, relayed output and closing messages, a
    failure's too) comes under the submitting cell, none under the next one, 20 times out of
    20."""
    notebook.cell(pool_setup("nodes, jobs = {}, {}"))
    for i in range(20):
        component = f"unwaited-{i}"
        code = FAILS_LATE if i % 5 == 4 else PRINTS_LATE
        submitted = notebook.cell(
            f"nodes[{i}] = CorvelComponentGraphNode({component!r}, 'unwaited', {code!r})\n"
            f"jobs[{i}] = nodes[{i}].execute_async(pool, relay.iosub_port)")
        notebook.cell(f"jobs[{i}].wait(120)\nassert jobs[{i}].ready()")
        mine = [m for m in notebook.seen
                if m.get("content", {}).get("metadata", {}).get("component_id") == component]
        assert {parent_of(m) for m in mine} == {submitted}, (i, [
            (m["msg_type"], parent_of(m)) for m in mine])
        kinds = [m["msg_type"] for m in mine]
        closing = kinds.index("execute_input")
        shown = "".join(m["content"]["data"].get(STDOUT, "") for m in mine[:closing]
                        if m["msg_type"] == "display_data")
        after = [m["content"]["data"].get(STDERR, "") for m in mine[closing + 1:]]
        if code == PRINTS_LATE:
            assert (shown, after) == ("first\nsecond\n", []), (i, kinds)
        else:
            # The error shows last, after the output of the run.
            assert shown == "first\n" and len(after) == 1, (i, kinds)
            assert "ValueError" in after[0] and "late failure" in after[0]
        # The run went on after its cell had ended.
        idle = next(n for n, m in enumerate(notebook.seen) if parent_of(m) == submitted
                    and m["msg_type"] == "status" and m["content"]["execution_state"] == "idle")
        assert notebook.seen.index(mine[-1]) > idle
    notebook.cell(TEARDOWN)


# The relay is made slow on demand: each stream text it passes on waits delay[0] seconds first.
SLOW_RELAY = [
    "pub = get_ipython().display_pub",
    "delay, published = [0.0], []",
    "def slow_on_the_relay(*args, real=pub.publish, **kwargs):",
    "    if threading.current_thread() is relay and STDOUT in kwargs.get('data', {}):",
    "        time.sleep(delay[0])",
    "        published.append(kwargs['data'][STDOUT])",
    "    return real(*args, **kwargs)",
    "pub.publish = slow_on_the_relay",
]


@pytest.mark.parametrize("again", ["the same component", "another with the same code"])
def test_each_run_waits_for_its_own_output(notebook, again):
    """A run whose output the relay passes on too late for its closing messages (they give up
    after 5 s), then an identical run (same code, same inputs): the second run's closing
    messages still wait for the second run's own output, not for the first one's late end."""
    notebook.cell(pool_setup(f"STDOUT = {STDOUT!r}", *SLOW_RELAY))
    code = "print('once')"
    first = notebook.cell(
        "delay[0] = 6.5\n"
        f"first = CorvelComponentGraphNode('marks-a', 'marks', {code!r})\n"
        "first.execute_async(pool, relay.iosub_port).wait(120)\n"
        # The first run's output (and its end) has passed the relay now.
        "while not published:\n"
        "    time.sleep(0.05)\n")
    if again == "the same component":
        second_id, second = "marks-a", "second = first"
    else:
        second_id = "marks-b"
        second = f"second = CorvelComponentGraphNode({second_id!r}, 'marks', {code!r})"
    messages, reply, _ = notebook.execute(
        f"delay[0] = 2.0\n{second}\n"
        "second.execute_async(pool, relay.iosub_port).wait(120)\n"
        "print(second.status.value)\n")
    assert reply["status"] == "ok", reply
    kinds = [(m["msg_type"], m["content"].get("data", {}).get(STDOUT))
             for m in tagged(messages, second_id)]
    assert kinds == [("display_data", "once\n"), ("execute_input", None)]
    # The first run's late output stayed under its own cell.
    late = [m for m in notebook.seen if m["msg_type"] == "display_data"
            and m["content"]["metadata"].get("component_id") == "marks-a"]
    assert parent_of(late[0]) == first
    notebook.cell(TEARDOWN + "\ndel pub.publish")
