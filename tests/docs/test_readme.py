"""The README's examples run as written, where it says they run, and print what it says.

An example is a python block after a line `<!-- example: notebook -->` (a cell of a stock
kernel: what the notebook shows is its stream output and the text of its results) or
`<!-- example: script <file> -->` (a script run with this interpreter). `kernel <name>` runs
the cell in a kernel of that name, which later cells of the same name share; the kernels of a
README run share one working directory. `remote` gives the cell a celery worker on a Redis
server, whose address takes the place of the README's. The first text block after an example
is what it prints; `...` in it stands for any text of one line.
"""
import contextlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import of_type, run, stock_kernel

README = Path(__file__).resolve().parents[2] / "README.md"
MARKER = re.compile(r"^<!-- example: (notebook|script)(.*?) -->\n```python\n(.*?)^```\n",
                    re.M | re.S)
OUTPUT = re.compile(r"^```text\n(.*?)^```\n", re.M | re.S)
README_REDIS = "redis://127.0.0.1:6379"


def examples():
    text = README.read_text(encoding="utf-8")
    found = []
    for match in MARKER.finditer(text):
        where, options, code = match.groups()
        options = [o.strip() for o in options.split(",") if o.strip()]
        output = OUTPUT.search(text, match.end())
        following = MARKER.search(text, match.end())
        assert output and (following is None or output.start() < following.start()), \
            f"the example at offset {match.start()} says nothing of what it prints"
        line = text.count("\n", 0, match.start()) + 1
        found.append(pytest.param(where, options, code, output.group(1), id=f"line-{line}"))
    return found


EXAMPLES = examples()


def matches(expected, actual):
    """Line by line, trailing blanks dropped; `...` stands for any text."""
    want = expected.rstrip("\n").split("\n")
    got = [line.rstrip() for line in actual.rstrip().split("\n")]
    if len(want) != len(got):
        return False
    return all(re.fullmatch(".*?".join(map(re.escape, w.rstrip().split("..."))), g)
               for w, g in zip(want, got))


def shown(messages):
    """What a stock notebook shows of a cell: its streams and its results' plain text."""
    parts = []
    for msg in messages:
        content = msg["content"]
        if msg["msg_type"] == "stream":
            parts.append(content["text"])
        elif msg["msg_type"] == "execute_result":
            parts.append(content["data"]["text/plain"] + "\n")
    return "".join(parts)


@pytest.fixture(scope="module")
def readme_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("readme")


@pytest.fixture(scope="module")
def kernels(readme_dir, kernel_env, child_env):
    """Kernels by name, started on first use and shut down as a front end asks at the end."""
    started = {}
    with contextlib.ExitStack() as stack:
        def kernel(name):
            if name not in started:
                directory = readme_dir / f"kernel-{len(started)}"
                directory.mkdir()
                with child_env(**kernel_env) as env:
                    started[name] = stack.enter_context(
                        stock_kernel(directory, env, cwd=readme_dir, graceful=True))
            return started[name]

        yield kernel


@pytest.fixture(scope="module")
def remote_worker(readme_dir, kernel_env, child_env):
    from helpers import RedisServer, Worker

    with child_env(**kernel_env) as env:
        server = RedisServer(readme_dir, env)
        try:
            server.wait_ready()
            worker = Worker(f"{server.url}/0", env, readme_dir / "worker")
            try:
                worker.wait_ready()
                yield server.url
            finally:
                worker.stop()
        finally:
            server.stop()


def test_the_readme_has_its_examples():
    kinds = sorted({where for where, *_ in (p.values for p in EXAMPLES)})
    assert kinds == ["notebook", "script"] and len(EXAMPLES) >= 10


@pytest.mark.parametrize("where, options, code, expected", EXAMPLES)
def test_example_prints_what_the_readme_says(where, options, code, expected, request,
                                             readme_dir, kernels, kernel_env, child_env):
    if where == "script":
        (name,) = options
        path = readme_dir / name
        path.write_text(code, encoding="utf-8")
        with child_env(**kernel_env) as env:
            proc = subprocess.run([sys.executable, name], cwd=readme_dir, env=env,
                                  capture_output=True, text=True, timeout=180)
        assert proc.returncode == 0, proc.stderr
        actual = proc.stdout
    else:
        kernel_name = None
        for option in options:
            if option == "remote":
                url = request.getfixturevalue("remote_worker")
                code = code.replace(README_REDIS, url)
            elif option.startswith("kernel "):
                kernel_name = option.split(" ", 1)[1]
        with contextlib.ExitStack() as stack:
            if kernel_name is None:
                directory = readme_dir / request.node.callspec.id
                directory.mkdir()
                with child_env(**kernel_env) as env:
                    kc = stack.enter_context(stock_kernel(directory, env, cwd=readme_dir))
            else:
                kc = kernels(kernel_name)
            messages, _ = run(kc, code, timeout=180)
        assert not of_type(messages, "error")
        actual = shown(messages)
    assert matches(expected, actual), f"the README says:\n{expected}\nit prints:\n{actual}"


def anchors(path):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    found = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("#") and not line.startswith("#!"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


@pytest.mark.parametrize("document", ["README.md", "docs/internals.md", "docs/reference.md"])
def test_links_between_the_documents_resolve(document):
    root = README.parent
    path = root / document
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+://", target):
            continue
        file, _, anchor = target.partition("#")
        linked = (path.parent / file).resolve() if file else path
        assert linked.is_file(), f"{document} links to {target}: no such file"
        if anchor:
            assert anchor in anchors(linked), f"{document} links to {target}: no such heading"
