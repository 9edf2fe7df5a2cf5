#!/usr/bin/env python3
"""Runs one program of benchmarks/suite/ through the real binary at a very
small size, so that the programs keep working as the language changes. The
program verifies its own result; this checks that it says so and exits 0.
Nothing is timed."""
import argparse
import pathlib
import subprocess
import sys

# The inner iterations (and, for Havlak, the loop-finding iterations over
# the large graph) of each program: sizes whose results the programs know.
SMALL_ARGS = {
    "bounce": ["1"], "cd": ["2"], "deltablue": ["10"], "havlak": ["1", "0"], "json": ["1"],
    "list": ["1"], "mandelbrot": ["10"], "nbody": ["1"], "permute": ["1"], "queens": ["1"],
    "richards": ["1"], "sieve": ["1"], "storage": ["1"], "towers": ["1"],
}
TITLES = {"cd": "CD", "deltablue": "DeltaBlue", "json": "Json", "nbody": "NBody"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("program", type=pathlib.Path)
    args = parser.parse_args()
    name = args.program.stem
    if name not in SMALL_ARGS:
        sys.exit(f"{name}: no small size known; add it to SMALL_ARGS")
    result = subprocess.run([args.binary, "launch", str(args.program)] + SMALL_ARGS[name],
                            capture_output=True, text=True, timeout=60,
                            cwd=args.program.parent)
    title = TITLES.get(name, name.capitalize())
    if result.returncode != 0 or result.stderr or f"{title}: ok" not in result.stdout:
        sys.exit(f"{name} failed (status {result.returncode}):\n{result.stdout}{result.stderr}")


if __name__ == "__main__":
    main()
