#!/usr/bin/env python3
"""Writes the program blob of every test program and example that compiles
into a directory, as the seed corpus of the blob reader fuzzer.

  tests/fuzz/seed_corpus.py --binary build/Orrinvex OUT_DIR

Each program is compiled by the real `Orrinvex compile` with the runtime
source directory pointed at nothing: the build stops right after the blob is
written into the build directory, which is where the blob is taken from.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOTS = [os.path.join(HERE, "..", "programs"), os.path.join(HERE, "..", "native"),
         os.path.join(HERE, "..", "..", "examples")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("out")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    os.makedirs(opts.out, exist_ok=True)

    programs = sorted(p for root in ROOTS
                      for p in glob.glob(os.path.join(root, "**", "*.orx"), recursive=True))
    written = 0
    for program in programs:
        name = os.path.splitext(os.path.basename(program))[0]
        with tempfile.TemporaryDirectory(prefix="orx-seed-") as work:
            app = os.path.join(work, "app")
            fixtures = os.path.splitext(program)[0] + ".files"
            if os.path.isdir(fixtures):
                shutil.copytree(fixtures, app)
            else:
                os.makedirs(app)
                for module in glob.glob(os.path.join(os.path.dirname(program), "*.plt")):
                    shutil.copy(module, app)
            shutil.copy(program, os.path.join(app, name + ".orx"))
            tmp = os.path.join(work, "tmp")
            os.makedirs(tmp)
            env = dict(os.environ, TMPDIR=tmp, ORRINVEX_RUNTIME_DIR=os.path.join(work, "none"))
            subprocess.run([binary, "compile", os.path.join(app, name + ".orx"),
                            os.path.join(work, "out")],
                           env=env, cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
            blobs = glob.glob(os.path.join(tmp, "Orrinvex_compile_*", "src", "program.plb"))
            if blobs:
                rel = os.path.relpath(program, os.path.join(HERE, "..", ".."))
                target = rel.replace(os.sep, "_").removesuffix(".orx") + ".plb"
                shutil.copy(blobs[0], os.path.join(opts.out, target))
                written += 1
    print(f"{written} blobs of {len(programs)} programs written to {opts.out}")
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main())
