"""Run every bench/bench_*.py as a script in its own subprocess; each prints lines of the form
bench <label>: <value> <unit>, floor <value> <unit>, ratio <R> (see common.py)."""

import pathlib
import subprocess
import sys


def main():
    here = pathlib.Path(__file__).resolve().parent
    failed = []
    for script in sorted(here.glob("bench_*.py")):
        print(f"== {script.name}", flush=True)
        if subprocess.run([sys.executable, str(script)], cwd=here).returncode != 0:
            failed.append(script.name)
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
