#!/usr/bin/env python3
"""Runs every program of a Markdown guide through the real Orrinvex binary and
compares what it prints with what the guide shows.

Conventions of the guide:
  ```orx            a complete program; each one runs as prog.orx in a fresh
                    temporary directory with `Orrinvex launch prog.orx`
  Output:           (a line of its own after the program) the next fenced block
                    is the expected standard output, without the driver's
                    "[v] Source Loaded (N bytes)" line, which must come first
  Standard error:   the next fenced block is the expected standard error
  Standard input:   the next fenced block is what the program reads on its
                    standard input (nothing when not given)
  Exit status: N    the expected exit status (0 when not given)
  Arguments: `A` `B ...`
                    (after a program) runs it as `launch prog.orx A "B ..."`
  Environment: `KEY=VALUE`
                    (after a program) runs it with that variable set; the
                    line may repeat
  File `NAME`:      (before a program) the next fenced block is written to
                    NAME in the program's directory before it runs
Every program needs an "Output:" or a "Standard error:" block. In expected
texts, "{TMP}" stands for the program's directory.

Programs run with SDL_VIDEODRIVER=dummy, so that a canvas never opens a window,
and with the directory of this Python first on PATH, so that programs starting
"python3" get the same interpreter.
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(`{3,})(.*)$")
FILE_LABEL = re.compile(r"^File `([^`/]+)`:$")
STATUS = re.compile(r"^Exit status: (\d+)\.?$")
ENVIRONMENT = re.compile(r"^Environment: `([A-Za-z_][A-Za-z0-9_]*)=([^`]*)`\.?$")
ARGUMENTS = re.compile(r"^Arguments:((?: `[^`]*`)+)\.?$")
SOURCE_LOADED = re.compile(rb"^\[v\] Source Loaded \((\d+) bytes\)\n")


class Sample:
    def __init__(self, line, code, files):
        self.line = line
        self.code = code
        self.files = files
        self.stdout = None
        self.stderr = None
        self.status = 0
        self.env = {}
        self.stdin = None
        self.args = []


def parse_guide(text):
    """Returns the samples of the guide, or raises ValueError on a malformed one."""
    lines = text.split("\n")
    samples = []
    pending_files = []
    pending_file_name = None
    expect = None  # "stdout", "stderr" or "stdin": what the next fenced block holds
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence:
            marker, info = fence.group(1), fence.group(2).strip()
            start = i + 1
            i += 1
            while i < len(lines) and lines[i] != marker:
                i += 1
            if i == len(lines):
                raise ValueError(f"line {start}: fenced block is not closed")
            body = "\n".join(lines[start:i]) + "\n" if i > start else ""
            if pending_file_name is not None:
                pending_files.append((pending_file_name, body))
                pending_file_name = None
            elif expect is not None:
                if not samples:
                    raise ValueError(f"line {start}: expected output before any program")
                setattr(samples[-1], expect, body)
                expect = None
            elif info.split(" ")[0] == "orx":
                samples.append(Sample(start, body, pending_files))
                pending_files = []
        else:
            stripped = line.strip()
            label = FILE_LABEL.match(stripped)
            status = STATUS.match(stripped)
            environment = ENVIRONMENT.match(stripped)
            arguments = ARGUMENTS.match(stripped)
            if label:
                pending_file_name = label.group(1)
            elif stripped == "Output:":
                expect = "stdout"
            elif stripped == "Standard error:":
                expect = "stderr"
            elif stripped == "Standard input:":
                expect = "stdin"
            elif status:
                if not samples:
                    raise ValueError(f"line {i + 1}: exit status before any program")
                samples[-1].status = int(status.group(1))
            elif environment:
                if not samples:
                    raise ValueError(f"line {i + 1}: environment before any program")
                samples[-1].env[environment.group(1)] = environment.group(2)
            elif arguments:
                if not samples:
                    raise ValueError(f"line {i + 1}: arguments before any program")
                samples[-1].args = re.findall(r"`([^`]*)`", arguments.group(1))
        i += 1
    for sample in samples:
        if sample.stdout is None and sample.stderr is None:
            raise ValueError(f"line {sample.line}: program without an Output or Standard error block")
    return samples


def diff(what, expected, actual):
    exp = expected.decode("utf-8", "replace").splitlines(keepends=True)
    act = actual.decode("utf-8", "replace").splitlines(keepends=True)
    return f"--- {what} differs:\n" + "".join(
        difflib.unified_diff(exp, act, "expected", "actual"))


def run_sample(binary, sample, timeout, env):
    """Runs one sample; returns a list of failure texts (empty when it passes)
    and the actual standard output and error."""
    with tempfile.TemporaryDirectory(prefix="orx-guide-") as work:
        work = os.path.realpath(work)
        for name, body in sample.files:
            with open(os.path.join(work, name), "w", encoding="utf-8") as f:
                f.write(body)
        code = sample.code.encode()
        with open(os.path.join(work, "prog.orx"), "wb") as f:
            f.write(code)
        try:
            stdin = None if sample.stdin is None else sample.stdin.encode()
            result = subprocess.run([binary, "launch", "prog.orx"] + sample.args, cwd=work,
                                    env={**env, **sample.env}, input=stdin,
                                    stdin=subprocess.DEVNULL if stdin is None else None,
                                    capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return [f"did not finish within {timeout} s"], b"", b""

    failures = []
    stdout = result.stdout
    loaded = SOURCE_LOADED.match(stdout)
    if not loaded or int(loaded.group(1)) != len(code):
        failures.append(f'standard output does not start with "[v] Source Loaded ({len(code)} bytes)"')
    else:
        stdout = stdout[loaded.end():]
    expected_out = (sample.stdout or "").replace("{TMP}", work).encode()
    expected_err = (sample.stderr or "").replace("{TMP}", work).encode()
    if stdout != expected_out:
        failures.append(diff("standard output", expected_out, stdout))
    if result.stderr != expected_err:
        failures.append(diff("standard error", expected_err, result.stderr))
    if result.returncode != sample.status:
        failures.append(f"exit status: expected {sample.status}, got {result.returncode}")
    return failures, stdout, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--line", type=int, help="run only the program starting at this line")
    parser.add_argument("--show", action="store_true", help="print what every program printed")
    parser.add_argument("guide")
    opts = parser.parse_args()

    with open(opts.guide, encoding="utf-8") as f:
        try:
            samples = parse_guide(f.read())
        except ValueError as e:
            print(f"FAIL: {opts.guide}: {e}")
            return 1
    if opts.line is not None:
        samples = [s for s in samples if s.line == opts.line]
    if not samples:
        print(f"FAIL: {opts.guide}: no programs found")
        return 1

    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = "dummy"
    # Location lines after failures only where a sample asks for them.
    env.pop("ORRINVEX_DIAGNOSTICS", None)
    env["PATH"] = os.path.dirname(os.path.abspath(sys.executable)) + os.pathsep + env.get("PATH", "")
    binary = os.path.abspath(opts.binary)

    failed = 0
    for sample in samples:
        failures, stdout, stderr = run_sample(binary, sample, opts.timeout, env)
        where = f"{opts.guide}:{sample.line}"
        if opts.show:
            print(f"=== {where}\n{stdout.decode('utf-8', 'replace')}", end="")
            if stderr:
                print(f"--- stderr\n{stderr.decode('utf-8', 'replace')}", end="")
        if failures:
            failed += 1
            print(f"FAIL: program at {where}")
            for text in failures:
                print(text.rstrip("\n"))
    print(f"{len(samples) - failed} of {len(samples)} programs match the guide")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
