#!/usr/bin/env python3
"""`Orrinvex repl` as a person uses it, under a real pseudo-terminal (the
line editor, prompts, a value printed, a multi-line function defined and
called, an error survived, Ctrl-D ending the session with status 0 and the
history kept), and fed through a pipe (plain lines, no prompts), where its
output is compared exactly: values, capsules, closures, permits and rule
waivers entered in the session, run-time and compile-time failures, and an
input left open at the end."""
import argparse
import ctypes.util
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


# How long one step may take (--step-seconds). Under an emulator (CI's arm64
# phase runs the suite under qemu-user, many tests at once) a step takes many
# times what it takes natively: the session must answer, not answer within a
# native program's time.
STEP_SECONDS = 20

ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]|\x1b\][^\x07]*\x07|\x07")


class Terminal:
    def __init__(self, binary, cwd, env):
        leader, follower = pty.openpty()
        self.process = subprocess.Popen([binary, "repl"], cwd=cwd, env=env, stdin=follower,
                                        stdout=follower, stderr=follower, start_new_session=True)
        os.close(follower)
        self.leader = leader
        self.seen = ""

    def read_until(self, pattern, timeout=None):
        """Reads until the screen text (escape sequences removed) after what
        was consumed so far matches `pattern`; returns the text up to there."""
        deadline = time.monotonic() + (timeout or STEP_SECONDS)
        while True:
            plain = ESCAPES.sub("", self.seen).replace("\r", "")
            m = re.search(pattern, plain)
            if m:
                self.seen = ""
                return plain[:m.end()]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {pattern!r}; screen: {plain!r}")
            ready, _, _ = select.select([self.leader], [], [], left)
            if ready:
                try:
                    data = os.read(self.leader, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError(f"the session ended waiting for {pattern!r}: {plain!r}")
                self.seen += data.decode("utf-8", "replace")

    def type(self, text):
        os.write(self.leader, text.encode())

    def close(self):
        os.close(self.leader)


def terminal_session(binary, work, env):
    term = Terminal(binary, work, dict(env, TERM="xterm"))
    try:
        term.read_until(r"orx> ")
        term.type("x = 21\r")
        term.read_until(r"orx> ")
        term.type("x * 2\r")
        out = term.read_until(r"orx> ")
        check("42\n" in out, f"a value printed: {out!r}")
        term.type("fn twice(n) {\r")
        term.read_until(r"\.\.\.> ")
        term.type("  return n * 2\r")
        term.read_until(r"\.\.\.> ")
        term.type("}\r")
        term.read_until(r"orx> ")
        term.type("twice(x + 1)\r")
        out = term.read_until(r"orx> ")
        check("44\n" in out, f"a multi-line function called: {out!r}")
        term.type("twice(nope)\r")
        out = term.read_until(r"orx> ")
        check("[X] Code gen failed: Undefined identifier: 'nope'" in out
              and "--> <input 5>:1:7" in out, f"an error with its location: {out!r}")
        term.type("twice(x)\r")
        out = term.read_until(r"orx> ")
        check("42\n" in out, f"the session survives the error: {out!r}")
        term.type("\x04")
        status = term.process.wait(timeout=STEP_SECONDS)
        check(status == 0, f"Ctrl-D ends the session with 0, got {status}")
    finally:
        if term.process.poll() is None:
            term.process.kill()
        term.close()
    if ctypes.util.find_library("edit"):
        history = os.path.join(env["HOME"], ".orrinvex_history")
        text = open(history, encoding="utf-8", errors="replace").read() if os.path.exists(history) else ""
        check("twice(nope)" in text, f"history kept in {history}: {text!r}")


PIPE_INPUT = """\
x = 5
x * 2
"text"
[1, 2, "a"]
Vacuum
transmit("printed")
fn add(a, b) {
  return a + b
}
add(x, 3)
capsule Counter {
  n
  bump(by) { self.n = self.n + by
    return self.n }
}
c = Counter { n: 1 }
c.bump(4)
c.bump(1)
offset = 100
shift = fn(v) { return v + offset }
shift(1)
1 / 0
undefined_name
x
fs.write("out/a.txt", "first")
system Session { permit fs.write("out/") }
fs.write("out/a.txt", "second")
fs.write("out/b.txt", "x=1&y=2")
system Lenient { permit rasp.waive("hpp_pollution") }
fs.write("out/b.txt", "x=1&y=2")
system Both { permit rasp.waive("sqli_tautology") permit rasp.waive("nope") }
fs.write("out/c.txt", "1=1")
fn f() { return 1 }
fn f() { return 2 }
f()
long = "two
lines"
long
fn unfinished(a) {
"""
PIPE_STDOUT = """\
10
text
[1, 2, a]
printed
8
5
6
101
5
2
two
lines
"""
PIPE_STDERR = """\
[Orrinvex] actor 1 runtime error: Division by zero
[X] Code gen failed: Undefined identifier: 'undefined_name'
[X] Security analysis failed: Security Breach: No permit for 'out/a.txt' (requires fs.write).
[Orrinvex] actor 1 runtime error: RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'
[X] Security analysis failed: Unknown rule or category 'nope' in permit rasp.waive
[Orrinvex] actor 1 runtime error: RASP BLOCKED [SqlInjection]: payload matched rule 'sqli_tautology'
[X] Parser failure: Expected '}'.
"""


def pipe_session(binary, work, env):
    os.makedirs(os.path.join(work, "out"), exist_ok=True)
    result = subprocess.run([binary, "repl"], cwd=work, env=env, input=PIPE_INPUT.encode(),
                            capture_output=True, timeout=3 * STEP_SECONDS)
    check(result.returncode == 0, f"pipe session status {result.returncode}")
    out, err = result.stdout.decode(), result.stderr.decode()
    check(out == PIPE_STDOUT, f"pipe stdout:\n{out}\nexpected:\n{PIPE_STDOUT}")
    check(err == PIPE_STDERR, f"pipe stderr:\n{err}\nexpected:\n{PIPE_STDERR}")
    written = open(os.path.join(work, "out", "a.txt")).read()
    check(written == "second", f"the permitted write happened once: {written!r}")
    # A waiver entered in the session holds for later inputs; one from an
    # input that failed does not.
    waived = open(os.path.join(work, "out", "b.txt")).read()
    check(waived == "x=1&y=2", f"the write the waiver let through: {waived!r}")
    check(not os.path.exists(os.path.join(work, "out", "c.txt")),
          "a waiver of an input that failed was kept")

    # With diagnostics asked for, failures are located in their input.
    env = dict(env, ORRINVEX_DIAGNOSTICS="1")
    result = subprocess.run([binary, "repl"], cwd=work, env=env,
                            input=b"a = 1\nb = a +\n  nope\n", capture_output=True,
                            timeout=3 * STEP_SECONDS)
    err = result.stderr.decode()
    check("[X] Code gen failed: Undefined identifier: 'nope'\n  --> <input 2>:2:3\n" in err,
          f"a located failure in a multi-line input: {err!r}")


def main():
    global STEP_SECONDS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--step-seconds", type=float, default=STEP_SECONDS)
    opts = parser.parse_args()
    STEP_SECONDS = opts.step_seconds
    binary = os.path.abspath(opts.binary)
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, HOME=work, NO_COLOR="1")
        env.pop("ORRINVEX_DIAGNOSTICS", None)
        terminal_session(binary, work, env)
        pipe_session(binary, work, env)
    print(f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
