"""Runs every bench/bench_*.py as a script in its own interpreter, one after another."""

import pathlib
import subprocess
import sys


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    failed = 0
    for script in sorted(here.glob("bench_*.py")):
        print(f"# {script.name}", flush=True)
        failed += subprocess.run([sys.executable, str(script)], cwd=here).returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
