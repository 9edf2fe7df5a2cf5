#!/usr/bin/env python3
"""SIGINT, SIGTERM and SIGHUP end a run as killed by that signal, with what
it printed written out and every child it started ended: the real binary,
real signals, real child processes (a shell's own background child, a
program started without a shell, a shell sharing the terminal, curl and the
audio player, stand-ins first on PATH), and a compile interrupted while its
build tool runs, which leaves no build directory. Without a controlling
terminal children have process groups of their own; under a pseudo-terminal
Ctrl-C reaches the whole job, children included. A signal ignored at start
stays ignored."""
import argparse
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def alive(pid):
    """A process that exists and has not ended (a zombie waiting for a parent
    that does not reap counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return not os.path.exists("/proc/self")  # no /proc (macOS): kill(0) is the answer


def read_pid(path):
    try:
        text = open(path).read().strip()
        return int(text) if text else None
    except (OSError, ValueError):
        return None


def tool(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


PRINTER = """\
system Printer {
  permit os.write("ready")
  launch() {
    for i in range(2000) { transmit("line " + str(i)) }
    LaunchControl.WriteFile("ready", "")
    orbit true { time.sleep(0.05) }
  }
}
"""
PRINTED = "".join(f"line {i}\n" for i in range(2000))


def printed_output_survives(binary, work, env):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        name = signal.Signals(sig).name
        ready = os.path.join(work, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        with open(os.path.join(work, "out.txt"), "w") as out:
            process = subprocess.Popen([binary, "launch", "printer.orx"], cwd=work, env=env,
                                       stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        check(wait_for(lambda: os.path.exists(ready)), f"{name}: the printer got ready")
        process.send_signal(sig)
        status = process.wait(timeout=20)
        err = process.stderr.read().decode()
        check(status == -sig, f"{name}: ended by the signal, got status {status}")
        check(err == "", f"{name}: nothing on standard error: {err!r}")
        text = open(os.path.join(work, "out.txt")).read()
        check(text == "[v] Source Loaded (%d bytes)\n" % len(PRINTER) + PRINTED,
              f"{name}: everything printed is in the file ({len(text)} bytes)")


CHILDREN = """\
system Children {
  permit os.exec("")
  permit os.net("http://")
  run_child() { LaunchControl.Run("sleep 300 & echo $! > run.pid; wait") }
  run_args() { LaunchControl.RunArgs(["sh", "-c", "echo $$ > runargs.pid; exec sleep 300"]) }
  fetch() { LaunchControl.Get("http://example.com/") }
  play() { audio.play("tone.wav") }
  launch() {
    audio.tone("tone.wav", 440, 0.1)
    audio.tone("tone2.wav", 440, 0.1)
    spawn run_child()
    spawn run_args()
    spawn fetch()
    spawn play()
    audio.play_async("tone2.wav")
    transmit("started")
    LaunchControl.Shell("sleep 300 & echo $! > shell.pid; wait")
    transmit("not reached")
  }
}
"""
CHILD_PIDS = ["run.pid", "runargs.pid", "shell.pid", "curl.pid", "tone.wav.pid", "tone2.wav.pid"]


def remove_pid_files(work):
    for name in CHILD_PIDS:
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))


def start_children(binary, work, env, **popen):
    remove_pid_files(work)
    return subprocess.Popen([binary, "launch", "children.orx"], cwd=work, env=env, **popen)


def children_started(work):
    return all(read_pid(os.path.join(work, name)) for name in CHILD_PIDS)


def children_end_with_the_run(binary, work, env):
    with open(os.path.join(work, "out.txt"), "w") as out:
        process = start_children(binary, work, env, stdout=out, stderr=subprocess.PIPE,
                                 start_new_session=True)
    ok = wait_for(lambda: children_started(work))
    check(ok, "every child started: " + ", ".join(
        f"{name}={read_pid(os.path.join(work, name))}" for name in CHILD_PIDS))
    pids = {name: read_pid(os.path.join(work, name)) for name in CHILD_PIDS}
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=20)
    check(status == -signal.SIGTERM, f"children: ended by SIGTERM, got {status}")
    for name, pid in pids.items():
        if pid:
            check(wait_for(lambda: not alive(pid), 5), f"{name}: child {pid} ended with the run")
    text = open(os.path.join(work, "out.txt")).read()
    check(text.endswith("started\n"), f"children: output before the signal kept: {text!r}")


def ctrl_c_on_a_terminal(binary, work, env):
    """The run in the foreground of a pseudo-terminal, its output in a file:
    Ctrl-C reaches the whole job."""
    out_path = os.path.join(work, "tty-out.txt")
    remove_pid_files(work)
    pid, leader = pty.fork()
    if pid == 0:
        try:
            fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(fd, 1)
            os.chdir(work)
            os.execve(binary, [binary, "launch", "children.orx"], env)
        finally:
            os._exit(127)
    try:
        ok = wait_for(lambda: children_started(work))
        check(ok, "terminal: every child started")
        pids = {name: read_pid(os.path.join(work, name)) for name in CHILD_PIDS}
        os.write(leader, b"\x03")
        ended = wait_for(lambda: os.waitpid(pid, os.WNOHANG) != (0, 0), 20)
        check(ended, "terminal: Ctrl-C ended the run")
        for name, child in pids.items():
            if child:
                check(wait_for(lambda: not alive(child), 5), f"terminal: {name} {child} ended")
        text = open(out_path).read()
        check(text.endswith("started\n"), f"terminal: output kept: {text!r}")
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(leader)


def ignored_signal_stays_ignored(binary, work, env):
    ready = os.path.join(work, "ready")
    if os.path.exists(ready):
        os.remove(ready)

    def ignore_sigint():
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    process = subprocess.Popen([binary, "launch", "printer.orx"], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, preexec_fn=ignore_sigint,
                               start_new_session=True)
    check(wait_for(lambda: os.path.exists(ready)), "ignored: the printer got ready")
    process.send_signal(signal.SIGINT)
    time.sleep(0.3)
    check(process.poll() is None, "ignored: SIGINT ignored at start stays ignored")
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=20)
    check(status == -signal.SIGTERM, f"ignored: SIGTERM still ends the run, got {status}")


def interrupted_compile_leaves_nothing(binary, work, env):
    """The compiler that the runtime build would run is a stand-in that
    records its pid and waits: the compile is interrupted while its build
    tools run, and neither they nor the build directory survive."""
    tmp = os.path.join(work, "compile-tmp")
    os.makedirs(tmp, exist_ok=True)
    bin_dir = os.path.join(work, "compile-bin")
    os.makedirs(bin_dir, exist_ok=True)
    real_cxx = subprocess.run(["sh", "-c", "command -v c++"], capture_output=True,
                              text=True).stdout.strip()
    pid_file = os.path.join(work, "cxx.pid")
    tool(bin_dir, "slow-c++",
         f'if [ "$1" = --version ]; then exec {real_cxx} --version; fi\n'
         f'echo $$ > {pid_file}\nexec sleep 300\n')
    with open(os.path.join(work, "hello.orx"), "w") as f:
        f.write('transmit("hello")\n')
    compile_env = dict(env, TMPDIR=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                       CXX=os.path.join(bin_dir, "slow-c++"))
    for sig in (signal.SIGINT, signal.SIGTERM):
        name = signal.Signals(sig).name
        if os.path.exists(pid_file):
            os.remove(pid_file)
        process = subprocess.Popen([binary, "compile", "hello.orx"], cwd=work, env=compile_env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        started = wait_for(lambda: read_pid(pid_file) is not None, 60)
        check(started, f"compile {name}: the runtime build started the compiler")
        builds = [e for e in os.listdir(tmp) if e.startswith("Orrinvex_compile_")]
        check(len(builds) == 1, f"compile {name}: a build directory while it runs: {builds}")
        process.send_signal(sig)
        status = process.wait(timeout=30)
        err = process.stderr.read().decode()
        check(status == -sig, f"compile {name}: ended by the signal, got {status}: {err}")
        check("[X]" not in err, f"compile {name}: no failure line: {err!r}")
        left = [e for e in os.listdir(tmp) if e.startswith("Orrinvex_compile_")]
        check(left == [], f"compile {name}: no build directory left: {left}")
        cxx = read_pid(pid_file)
        if cxx:
            check(wait_for(lambda: not alive(cxx), 5), f"compile {name}: the compiler {cxx} ended")
        cache = os.path.join(tmp, "cache", "orrinvex")
        staging = [e for e in os.listdir(cache) if ".tmp-" in e] if os.path.isdir(cache) else []
        check(staging == [], f"compile {name}: no half-made cache entry: {staging}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    with tempfile.TemporaryDirectory() as work:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        tool(bin_dir, "curl", "echo $$ > curl.pid\nexec sleep 300\n")
        for player in ("aplay", "afplay"):
            tool(bin_dir, player, 'echo $$ > "$1.pid"\nexec sleep 300\n')
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("ORRINVEX_DIAGNOSTICS", None)
        for name, text in (("printer.orx", PRINTER), ("children.orx", CHILDREN)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        printed_output_survives(binary, work, env)
        children_end_with_the_run(binary, work, env)
        ctrl_c_on_a_terminal(binary, work, env)
        ignored_signal_stays_ignored(binary, work, env)
        interrupted_compile_leaves_nothing(binary, work, env)
    print(f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
