#!/usr/bin/env python3
"""The toolchain as a shell user meets it: --help and --version on standard
output, wrong command lines answered with the fixed usage text and 64, an
executable script (`#!/usr/bin/env -S Orrinvex run`) started by the kernel
with its arguments and its modules beside it, programs read from standard
input (a pipe, and a pseudo-terminal ended with Ctrl-D), and the location
lines `run` adds on a terminal."""
import argparse
import os
import pty
import select
import subprocess
import sys
import tempfile
import time

USAGE = (
    "Orrinvex Language Toolchain v1.0\n"
    "\n"
    "Usage:\n"
    "  Orrinvex launch  <file.orx>            Interpret and run\n"
    "  Orrinvex compile <file.orx> [output]    Compile to native binary\n"
)

SCRIPT = """#!/usr/bin/env -S Orrinvex run
// Counts its arguments' letters with a module found beside the script.
chamber letters
// Args(): the arguments after the script's path, as under launch.
for word in LaunchControl.Args() {
  transmit(word + " " + str(count_letters(word)))
}
"""
MODULE = "fn count_letters(word) { return len(word) }\n"
# A module of the same name in the working directory, which `run` must not take.
DECOY = "fn count_letters(word) { return 0 }\n"
FAILING = "#!/usr/bin/env -S Orrinvex run\nvalues = [1]\ntransmit(valeus)\n"
FAILING_LINE = "[X] Code gen failed: Undefined identifier: 'valeus'\n"


class Checker:
    def __init__(self, binary):
        self.binary = binary
        self.failures = 0
        self.cases = 0

    def expect(self, what, actual, expected):
        self.cases += 1
        if actual != expected:
            self.failures += 1
            print(f"FAIL: {what}:\n  got      {actual!r}\n  expected {expected!r}")

    def run(self, args, cwd=None, stdin=b"", env=None, command=None):
        full_env = dict(os.environ)
        full_env.pop("ORRINVEX_DIAGNOSTICS", None)
        full_env.update(env or {})
        result = subprocess.run(command or [self.binary] + args, cwd=cwd, input=stdin,
                                env=full_env, capture_output=True, timeout=60)
        return result.returncode, result.stdout.decode(), result.stderr.decode()


def on_terminal(argv, cwd, env, typed=b""):
    """Runs argv with standard input, output and error on one pseudo-terminal,
    types `typed` into it, and returns (status, everything it showed)."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=follower, stdout=follower,
                                   stderr=follower, start_new_session=True)
        os.close(follower)
        follower = -1
        if typed:
            time.sleep(0.2)
            os.write(leader, typed)
        chunks = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 1)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                data = os.read(leader, 4096)
            except OSError:  # EIO once the child has gone
                break
            if not data:
                break
            chunks.append(data)
        status = process.wait(timeout=60)
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    return status, b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")


def check_help_and_version(c, version):
    status, help_text, err = c.run(["--help"])
    c.expect("--help status and standard error", (status, err), (0, ""))
    c.expect("--help starts as the usage does", help_text.startswith(USAGE.split("Usage:")[0]),
             True)
    for word in ["launch", "run", "compile", "repl", "lsp", "--version", "ORRINVEX_RUNTIME_DIR",
                 "ORRINVEX_DIAGNOSTICS", "#!/usr/bin/env -S Orrinvex run", '"-"']:
        c.expect(f"--help mentions {word}", word in help_text, True)
    # Every way of asking prints the same text on standard output.
    for args in (["-h"], ["help"], ["launch", "--help"], ["run", "-h"], ["compile", "--help"],
                 ["--help", "extra"]):
        c.expect(f"{' '.join(args)}", c.run(args), (0, help_text, ""))
    c.expect("--version", c.run(["--version"]),
             (0, f"Orrinvex {version} (program blob format 2)\n", ""))
    # Wrong command lines keep the usage text (or the unknown-command line) and 64.
    for args in ([], ["run"], ["launch"], ["--helps"], ["version"]):
        c.expect(f"usage for {args}", c.run(args), (64, "", USAGE))
    c.expect("unknown command", c.run(["Run", "x.orx"]),
             (64, "", "[X] Unknown command 'Run'. Use 'launch' or 'compile'.\n"))


def check_man_page(c, page, version):
    """The man page is of this version and names what --help names."""
    with open(page) as f:
        text = f.read()
    title = next((line for line in text.splitlines() if line.startswith(".TH ")), "")
    c.expect("man page version", f'"Orrinvex {version}"' in title, True)
    plain = text.replace("\\-", "-")
    for word in ["launch", "run", "compile", "repl", "lsp", "--help", "--version",
                 "ORRINVEX_DIAGNOSTICS", "NO_COLOR", "ORRINVEX_RUNTIME_DIR", "CXX",
                 "XDG_CACHE_HOME", "TMPDIR", "rasp.waive", "#!/usr/bin/env -S Orrinvex run",
                 "EXIT STATUS", "FILES", "cmake -", "runtime-src"]:
        c.expect(f"man page mentions {word}", word in plain, True)


def check_script(c, work):
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    script = os.path.join(tools, "count")
    with open(script, "w") as f:
        f.write(SCRIPT)
    os.chmod(script, 0o755)
    with open(os.path.join(tools, "letters.plt"), "w") as f:
        f.write(MODULE)
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    with open(os.path.join(elsewhere, "letters.plt"), "w") as f:
        f.write(DECOY)
    path = os.path.dirname(c.binary) + os.pathsep + os.environ.get("PATH", "")

    # Started by the kernel through env: the output is the program's alone,
    # so `| head -1` and `> out.txt` get what the program printed.
    status, out, err = c.run([], cwd=elsewhere, env={"PATH": path},
                             command=["../tools/count", "one", "three"])
    c.expect("executable script", (status, out, err), (0, "one 3\nthree 5\n", ""))
    pipeline = subprocess.run("../tools/count alpha beta | head -1 > first.txt && cat first.txt",
                              shell=True, cwd=elsewhere, env=dict(os.environ, PATH=path),
                              capture_output=True, timeout=60)
    c.expect("script | head -1 > file", pipeline.stdout.decode(), "alpha 5\n")
    # The same file under launch finds its module in the working directory.
    c.expect("launch of the script", c.run(["launch", "../tools/count", "ab"], cwd=elsewhere),
             (0, f"[v] Source Loaded ({len(SCRIPT)} bytes)\nab 0\n", ""))

    failing = os.path.join(tools, "failing")
    with open(failing, "w") as f:
        f.write(FAILING)
    os.chmod(failing, 0o755)
    c.expect("failing script", c.run([], cwd=work, env={"PATH": path},
                                     command=["tools/failing"]), (1, "", FAILING_LINE))
    # On a terminal the failure is located, as under launch.
    env = dict(os.environ, PATH=path)
    env.pop("ORRINVEX_DIAGNOSTICS", None)
    env["NO_COLOR"] = "1"
    status, shown = on_terminal(["tools/failing"], work, env)
    c.expect("failing script on a terminal", (status, shown),
             (1, FAILING_LINE + "  --> tools/failing:3:10\n 3 | transmit(valeus)\n"
                 "   |          ^^^^^^\n  = help: did you mean 'values'?\n"))


def check_example_script(c, root):
    """The word counter reads the repository's own Markdown: its waivers let
    through what the payload rules would refuse."""
    path = os.path.dirname(c.binary) + os.pathsep + os.environ.get("PATH", "")
    status, out, err = c.run([], cwd=root, env={"PATH": path},
                             command=["examples/wordcount.orx", "README.md"])
    c.expect("examples/wordcount.orx README.md", (status, out.startswith("README.md: "), err),
             (0, True, ""))


def check_standard_input(c, work):
    program = "chamber letters\ntransmit(count_letters(\"four\"))\n"
    here = os.path.join(work, "tools")  # holds letters.plt
    c.expect("run - from a pipe", c.run(["run", "-"], cwd=here, stdin=program.encode()),
             (0, "4\n", ""))
    c.expect("launch - from a pipe", c.run(["launch", "-"], cwd=here, stdin=program.encode()),
             (0, f"[v] Source Loaded ({len(program)} bytes)\n4\n", ""))
    c.expect("run - with arguments",
             c.run(["run", "-", "x", "y z"], cwd=here,
                   stdin=b"transmit([LaunchControl.GetArgs().slice(2), LaunchControl.Args()])"),
             (0, "[[-, x, y z], [x, y z]]\n", ""))
    c.expect("run - with a script line", c.run(["run", "-"], stdin=b"#!x\ntransmit(2)\n"),
             (0, "2\n", ""))
    c.expect("run - of invalid UTF-8", c.run(["run", "-"], stdin=b"transmit(\"\xff\")"),
             (66, "", "[X] Unable to read '-': stream did not contain valid UTF-8\n"))
    c.expect("run - of nothing", c.run(["run", "-"]), (0, "", ""))
    # Typed on a terminal and ended with Ctrl-D.
    env = dict(os.environ)
    env.pop("ORRINVEX_DIAGNOSTICS", None)
    status, shown = on_terminal([c.binary, "run", "-"], work, env,
                                typed=b"transmit(6 * 7)\n\x04")
    c.expect("run - typed on a terminal", (status, shown.endswith("42\n")), (0, True))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--root", required=True, help="the source tree (examples, README.md)")
    opts = parser.parse_args()
    c = Checker(os.path.abspath(opts.binary))
    check_man_page(c, opts.man, opts.version)
    try:
        leader, follower = pty.openpty()
        os.close(leader)
        os.close(follower)
    except OSError as e:
        print(f"SKIP: no pseudo-terminal: {e}")
        return 77
    with tempfile.TemporaryDirectory(prefix="orx-shell-") as work:
        work = os.path.realpath(work)
        check_help_and_version(c, opts.version)
        check_script(c, work)
        check_example_script(c, os.path.abspath(opts.root))
        check_standard_input(c, work)
    print(f"{c.cases - c.failures} of {c.cases} checks pass")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
