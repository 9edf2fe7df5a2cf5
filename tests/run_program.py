#!/usr/bin/env python3
"""Runs one Orrinvex program through the real binary and compares its
standard output, standard error and exit status with the expected ones.

Beside tests/programs/<group>/NAME.orx (or at the --expect base path):
  NAME.stdout   expected standard output (missing: empty)
  NAME.stderr   expected standard error (missing: empty)
  NAME.status   expected exit status (missing: 0)
  NAME.args     command-line arguments, one per line (missing: "launch NAME.orx");
                a line "{none}" stands for no argument list at all
  NAME.env      extra environment variables, KEY=VALUE per line
  NAME.stdin    what the program reads on standard input (missing: nothing)
  NAME.files/   fixture files copied into the working directory first
  NAME.server   a Python script started in the working directory before the
                program and stopped after it; it prints the port it listens
                on as its first line of output, or "skip: REASON" when it
                cannot serve on this system (the case is skipped, 77); it
                finds the binary under test in ORRINVEX_BINARY
  NAME.diagnostics.stderr
                when present, the program runs a second time with
                ORRINVEX_DIAGNOSTICS=1 and must write this standard error
                (and the same standard output and exit status)
  NAME.memory   a limit in MiB on the program's address space (RLIMIT_AS),
                set in the child just before it starts the binary; with
                --no-memory-limits (sanitizer builds, whose shadow memory
                needs far more address space), or where the system refuses
                the limit (macOS 12 and later), such a case is skipped (77)
ORRINVEX_DIAGNOSTICS is removed from the environment unless NAME.env sets it.
In expected texts, .args and .env, "{TMP}" stands for the working directory
and "{PORT}" for the port of the NAME.server script.
The program runs in a fresh temporary directory that holds a copy of NAME.orx.
"""
import argparse
import difflib
import os
import resource
import shutil
import subprocess
import sys
import tempfile


class Skip(Exception):
    """The case cannot run on this system; the message says why."""


def read_optional(path, default):
    if os.path.exists(path):
        with open(path, "rb") as f:
            return f.read()
    return default


def show_diff(what, expected, actual):
    exp = expected.decode("utf-8", "replace").splitlines(keepends=True)
    act = actual.decode("utf-8", "replace").splitlines(keepends=True)
    sys.stdout.write(f"--- {what} differs:\n")
    sys.stdout.writelines(difflib.unified_diff(exp, act, "expected", "actual"))
    sys.stdout.write("\n")


def run_case(opts, program, name, base, extra_env, expected_err_path, label, limit_memory):
    """Runs the program once in a fresh directory; True when it printed and
    returned what the expectation files say."""
    with tempfile.TemporaryDirectory(prefix="orx-test-") as work:
        work = os.path.realpath(work)
        fixtures = base + ".files"
        if os.path.isdir(fixtures):
            shutil.copytree(fixtures, work, dirs_exist_ok=True)
        shutil.copy(program, os.path.join(work, name + ".orx"))

        server = None
        port = b""
        server_script = base + ".server"
        if os.path.exists(server_script):
            server = subprocess.Popen([sys.executable, os.path.abspath(server_script)], cwd=work,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      env=dict(os.environ, ORRINVEX_BINARY=opts.binary))
            port = server.stdout.readline().strip()
            if not port or port.startswith(b"skip:"):
                server.kill()
                server.wait()
                if port:
                    raise Skip(port[len(b"skip:"):].decode(errors="replace").strip())
                print(f"FAIL: {label}: {os.path.basename(server_script)} printed no port")
                return False

        def fill(data):
            return data.replace(b"{TMP}", work.encode()).replace(b"{PORT}", port)

        args_text = read_optional(base + ".args", None)
        if args_text is None:
            args = ["launch", name + ".orx"]
        else:
            lines = fill(args_text).decode().split("\n")
            if lines and lines[-1] == "":
                lines.pop()
            args = [] if lines == ["{none}"] else lines

        # Location lines are asked for explicitly, never inherited.
        env = dict(os.environ)
        env.pop("ORRINVEX_DIAGNOSTICS", None)
        env_text = read_optional(base + ".env", b"")
        for line in fill(env_text).decode().splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                env[key] = value
        env.update(extra_env)

        stdin_text = read_optional(base + ".stdin", None)
        try:
            result = subprocess.run([opts.binary] + args, cwd=work, env=env,
                                    input=stdin_text,
                                    stdin=subprocess.DEVNULL if stdin_text is None else None,
                                    capture_output=True, timeout=opts.timeout,
                                    preexec_fn=limit_memory)
        except subprocess.TimeoutExpired:
            print(f"FAIL: {label} did not finish within {opts.timeout} s")
            return False
        finally:
            if server is not None:
                server.kill()
                server.wait()

        expected_out = fill(read_optional(base + ".stdout", b""))
        expected_err = fill(read_optional(expected_err_path, b""))
        expected_status = int(read_optional(base + ".status", b"0").strip() or b"0")

        ok = True
        if result.stdout != expected_out:
            show_diff(f"standard output ({label})", expected_out, result.stdout)
            ok = False
        if result.stderr != expected_err:
            show_diff(f"standard error ({label})", expected_err, result.stderr)
            ok = False
        if result.returncode != expected_status:
            print(f"--- exit status ({label}): expected {expected_status}, "
                  f"got {result.returncode}")
            ok = False
        return ok


def can_limit_address_space(limit_memory):
    """Whether a child can set the limit: tried in a forked child, so that
    this process keeps its own limits."""
    pid = os.fork()
    if pid == 0:
        try:
            limit_memory()
            os._exit(0)
        except (OSError, ValueError):
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--expect", help="base path of the expectation files")
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--no-memory-limits", action="store_true")
    parser.add_argument("program")
    opts = parser.parse_args()

    opts.binary = os.path.abspath(opts.binary)
    program = os.path.abspath(opts.program)
    name = os.path.splitext(os.path.basename(program))[0]
    base = opts.expect or os.path.splitext(program)[0]

    memory_text = read_optional(base + ".memory", None)
    limit_memory = None
    if memory_text is not None:
        if opts.no_memory_limits:
            print(f"SKIP: {name} needs a memory limit, which this build cannot run under")
            return 77
        limit_bytes = int(memory_text.strip()) * 1024 * 1024

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

        if not can_limit_address_space(limit_memory):
            print(f"SKIP: {name} needs a memory limit, which this system does not set "
                  "(setrlimit(RLIMIT_AS) fails, as on macOS 12 and later)")
            return 77

    try:
        ok = run_case(opts, program, name, base, {}, base + ".stderr", name, limit_memory)
        diagnostics_err = base + ".diagnostics.stderr"
        if os.path.exists(diagnostics_err):
            ok = run_case(opts, program, name, base, {"ORRINVEX_DIAGNOSTICS": "1"},
                          diagnostics_err, name + " with ORRINVEX_DIAGNOSTICS=1",
                          limit_memory) and ok
    except Skip as skip:
        print(f"SKIP: {name}: {skip}")
        return 77
    print(("PASS: " if ok else "FAIL: ") + name)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
