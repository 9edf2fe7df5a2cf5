#!/usr/bin/env python3
"""How often the self-protection engine refuses ordinary files: every file of
three corpora is read with LaunchControl.ReadFile by the real toolchain
(`Orrinvex run`), and the refusals are counted by rule and category, first
with no waivers, then with each set of waivers given.

  benchmarks/rasp_false_positives.py --binary build/Orrinvex
  benchmarks/rasp_false_positives.py --binary build/Orrinvex \\
      --waive 'rasp.waive.payload("CommandInjection")' --waive ...

The corpora (each skipped where it is missing):
  repository  the files git tracks in this repository that are UTF-8 text
  debian      /usr/share/doc/*/copyright
  python      the first 150 modules of Python's standard library
              (/usr/lib/python3.N/*.py in name order, the newest N)
Files that are not UTF-8 text are not counted: ReadFile refuses them for
that reason, not for a rule.
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile

PROGRAM = """// Reads every file named on the command line and prints, one line per file,
// "ok" or why it was refused.
system Count {
@WAIVERS@
  launch() {
    for path in LaunchControl.GetArgs().slice(3) {
      explore {
        LaunchControl.ReadFile(path)
        transmit("ok")
      } divert (e) { transmit(e) }
    }
  }
}
"""
BLOCK = re.compile(r"^RASP BLOCKED \[(\w+)\]: .*matched rule '(\w+)'$")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def repository_files():
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        return []
    paths = [os.path.join(ROOT, p) for p in listed.stdout.decode().split("\0") if p]
    return [p for p in paths if os.path.isfile(p) and is_text(p)]


def debian_files():
    return [p for p in sorted(glob.glob("/usr/share/doc/*/copyright")) if is_text(p)]


def python_files():
    versions = sorted(glob.glob("/usr/lib/python3.*[0-9]"),
                      key=lambda d: int(d.rsplit(".", 1)[1]))
    if not versions:
        return []
    modules = sorted(glob.glob(os.path.join(versions[-1], "*.py")))
    return [p for p in modules if is_text(p)][:150]


def is_text(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        data.decode("utf-8")
        return b"\0" not in data
    except (OSError, UnicodeDecodeError):
        return False


def refusals(binary, paths, waivers):
    """Per file, None when it was read, else (category, rule)."""
    with tempfile.TemporaryDirectory(prefix="orx-fp-") as work:
        program = os.path.join(work, "count.orx")
        with open(program, "w") as f:
            f.write(PROGRAM.replace("@WAIVERS@", "\n".join("  permit " + w for w in waivers)))
        result = subprocess.run([binary, "run", program] + paths, capture_output=True,
                                text=True, timeout=600)
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != len(paths):
        sys.exit(f"the counting program failed ({result.returncode}):\n{result.stderr}")
    out = []
    for path, line in zip(paths, lines):
        if line == "ok":
            out.append(None)
            continue
        match = BLOCK.match(line)
        if not match:
            sys.exit(f"{path}: unexpected refusal: {line}")
        out.append((match.group(1), match.group(2)))
    return out


def report(name, paths, results, top):
    refused = [r for r in results if r]
    share = 100.0 * len(refused) / len(paths) if paths else 0.0
    by_rule = collections.Counter(rule for _, rule in refused)
    by_category = collections.Counter(category for category, _ in refused)
    rules = ", ".join(f"{rule} {n}" for rule, n in by_rule.most_common(top))
    categories = ", ".join(f"{c} {n}" for c, n in by_category.most_common(top))
    print(f"  {name}: {len(refused)} of {len(paths)} refused ({share:.1f} %)")
    if refused:
        print(f"    by category: {categories}")
        print(f"    by rule: {rules}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--waive", action="append", default=[],
                        help='a permit such as rasp.waive.payload("CommandInjection"); '
                             "the corpora are counted without waivers, then with all given")
    parser.add_argument("--top", type=int, default=6)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    corpora = [("repository", repository_files()), ("debian copyright", debian_files()),
               ("python stdlib", python_files())]
    sets = [[]] + ([opts.waive] if opts.waive else [])
    for waivers in sets:
        print("waivers: " + (", ".join(waivers) if waivers else "none"))
        for name, paths in corpora:
            if not paths:
                print(f"  {name}: no files here")
                continue
            report(name, paths, refusals(binary, paths, waivers), opts.top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
