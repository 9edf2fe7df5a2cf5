#!/usr/bin/env python3
"""When `launch` adds location lines to its failure lines, and when they are
coloured: standard error on a real pseudo-terminal or on a pipe, with
ORRINVEX_DIAGNOSTICS unset, "0", "1" or another value, and with NO_COLOR set
or not. The fixed failure line itself never changes."""
import argparse
import os
import pty
import subprocess
import sys
import tempfile

PROGRAM = "values = [1, 2]\ntransmit(valeus)\n"
FIXED = "[X] Code gen failed: Undefined identifier: 'valeus'\n"
PLAIN_LOCATION = (
    "  --> prog.orx:2:10\n"
    " 2 | transmit(valeus)\n"
    "   |          ^^^^^^\n"
    "  = help: did you mean 'values'?\n"
)
ESC = "\x1b["


def run(binary, work, env_changes, terminal):
    env = dict(os.environ)
    env.pop("ORRINVEX_DIAGNOSTICS", None)
    env.pop("NO_COLOR", None)
    env.update(env_changes)
    if not terminal:
        result = subprocess.run([binary, "launch", "prog.orx"], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return result.returncode, result.stderr.decode()
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen([binary, "launch", "prog.orx"], cwd=work, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=follower)
        os.close(follower)
        chunks = []
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal reports EIO once the child is gone
                break
            if not data:
                break
            chunks.append(data)
        status = process.wait(timeout=60)
    finally:
        os.close(leader)
    # The terminal turns each line feed into a carriage return and line feed.
    return status, b"".join(chunks).decode().replace("\r\n", "\n")


def strip_colour(text):
    out = []
    i = 0
    while i < len(text):
        if text.startswith(ESC, i):
            i = text.index("m", i) + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)

    # (what, environment, on a terminal, location lines expected, colour expected)
    cases = [
        ("pipe, variable unset", {}, False, False, False),
        ("pipe, ORRINVEX_DIAGNOSTICS=1", {"ORRINVEX_DIAGNOSTICS": "1"}, False, True, False),
        ("pipe, ORRINVEX_DIAGNOSTICS=0", {"ORRINVEX_DIAGNOSTICS": "0"}, False, False, False),
        ("pipe, ORRINVEX_DIAGNOSTICS=yes", {"ORRINVEX_DIAGNOSTICS": "yes"}, False, False, False),
        ("terminal, variable unset", {}, True, True, True),
        ("terminal, NO_COLOR=1", {"NO_COLOR": "1"}, True, True, False),
        ("terminal, empty NO_COLOR", {"NO_COLOR": ""}, True, True, True),
        ("terminal, ORRINVEX_DIAGNOSTICS=0", {"ORRINVEX_DIAGNOSTICS": "0"}, True, False, False),
        ("terminal, ORRINVEX_DIAGNOSTICS=1", {"ORRINVEX_DIAGNOSTICS": "1"}, True, True, True),
    ]
    try:
        leader, follower = pty.openpty()
        os.close(leader)
        os.close(follower)
    except OSError as e:
        print(f"SKIP: no pseudo-terminal: {e}")
        return 77
    failures = 0
    with tempfile.TemporaryDirectory(prefix="orx-terminal-") as work:
        with open(os.path.join(work, "prog.orx"), "w") as f:
            f.write(PROGRAM)
        for what, env, terminal, located, coloured in cases:
            status, stderr = run(binary, work, env, terminal)
            expected = FIXED + (PLAIN_LOCATION if located else "")
            problems = []
            if status != 1:
                problems.append(f"exit status {status}, expected 1")
            if strip_colour(stderr) != expected:
                problems.append(f"standard error {stderr!r}, expected {expected!r}")
            if (ESC in stderr) != coloured:
                problems.append("colour " + ("missing" if coloured else "where none belongs"))
            if not stderr.startswith(FIXED):
                problems.append("the fixed line is not first and unchanged")
            for problem in problems:
                print(f"FAIL: {what}: {problem}")
            failures += bool(problems)
    print(f"{len(cases) - failures} of {len(cases)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
