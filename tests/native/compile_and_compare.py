#!/usr/bin/env python3
"""Builds real native executables with `Orrinvex compile` and checks that each
behaves exactly like `Orrinvex launch` of the same program (less the "Source
Loaded" line), given the same arguments after the program, then corrupts the embedded blob's magic in one of them and
checks the loader's failure.

  compile_and_compare.py --binary build/Orrinvex tests/native/showcase.orx ...

Each program is copied, with every .plt module beside it, into app/ of a fresh
temporary directory. `launch` runs in app/ (modules are found in the working
directory); `compile` runs one level up with the path app/NAME.orx and an
output path (modules are found beside the source), and the executable runs in
yet another directory, so it cannot lean on the module files.

When the toolchain's build ships the runtime library beside the binary
(runtime/), every compile must use it: CMake is replaced by a program that
fails, so a compile that tried to build the library fails. Otherwise the
runtime library is built once, by the first compile, into a compile cache
inside the temporary directory, and later compiles reuse it.

A built program ends by SIGTERM as `launch` does: what it printed is in its
output file and the child it waits on ends with it (interrupted.orx).

On Linux each executable must not need any shared library of the toolchain's
dependencies (C++ library, fmt, ICU, RE2, OpenSSL, SDL): it runs on a machine
that has only the C library.
"""
import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAGIC = b"Orrinvex\x00\x02\x00\x00\x00"
# Every run gets these arguments after the program (launch) or the
# executable (native): LaunchControl.Args() must give the same list in both.
PROGRAM_ARGUMENTS = ["first", "two words", ""]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def run(argv, cwd, env=None, timeout=120):
    result = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def sign(path):
    # A modified executable must be signed again where signatures are enforced.
    if sys.platform == "darwin":
        subprocess.run(["codesign", "--force", "-s", "-", path], capture_output=True)


# Shared libraries a compiled program must not need at start.
TOOLCHAIN_LIBRARIES = ("libstdc++", "libgcc_s", "libfmt", "libicu", "libre2", "libssl",
                       "libcrypto", "libSDL2")


def check_stand_alone(name, executable):
    if not sys.platform.startswith("linux") or not shutil.which("ldd"):
        return
    result = subprocess.run(["ldd", executable], capture_output=True, text=True)
    needed = [line.split()[0] for line in result.stdout.splitlines() if line.strip()]
    print(f"{name}: needs {' '.join(needed)}")
    for library in needed:
        check(not library.startswith(TOOLCHAIN_LIBRARIES),
              f"{name}: the executable needs the shared library {library}")


def shipped_runtime(binary):
    return os.path.isfile(os.path.join(os.path.dirname(binary), "runtime", "key"))


def compile_and_compare(binary, program, work, cache, build_timeout):
    name = os.path.splitext(os.path.basename(program))[0]
    app = os.path.join(work, "app")
    os.makedirs(app)
    shutil.copy(program, app)
    for module in glob.glob(os.path.join(os.path.dirname(program), "*.plt")):
        shutil.copy(module, app)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    os.makedirs(os.path.join(work, "bin"))
    env = dict(os.environ, TMPDIR=tmp, XDG_CACHE_HOME=cache)
    if shipped_runtime(binary):
        library = "shipped runtime library"
        no_cmake = os.path.join(work, "no-cmake")
        os.makedirs(no_cmake)
        with open(os.path.join(no_cmake, "cmake"), "w") as f:
            f.write("#!/bin/sh\necho 'cmake must not run: the shipped runtime was not used' >&2\n"
                    "exit 3\n")
        os.chmod(os.path.join(no_cmake, "cmake"), 0o755)
        env["PATH"] = no_cmake + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    elif os.path.isdir(os.path.join(cache, "orrinvex")):
        library = "warm runtime cache"
    else:
        library = "cold runtime cache"

    status, out, err = run([binary, "launch", name + ".orx"] + PROGRAM_ARGUMENTS, app)
    source_size = os.path.getsize(program)
    loaded = b"[v] Source Loaded (%d bytes)\n" % source_size
    check(out.startswith(loaded), f"{name}: launch did not start with the Source Loaded line")
    launched = (status, out[len(loaded):], err)

    output = os.path.join("bin", name)
    started = time.monotonic()
    status, out, err = run([binary, "compile", os.path.join("app", name + ".orx"), output,
                            "ignored extra argument"], work, env, build_timeout)
    seconds = time.monotonic() - started
    print(f"{name}: compile took {seconds:.1f} s ({library})")
    sys.stdout.flush()
    lines = out.decode(errors="replace").splitlines()
    check(status == 0, f"{name}: compile exited {status}:\n{out.decode(errors='replace')}"
          f"{err.decode(errors='replace')}")
    expected = [
        f"[v] Source loaded ({source_size} bytes)",
        "[v] Compiled: ",
        "[v] Bytecode blob: ",
        "[v] Building native binary...",
        f'[v] Binary written: "{output}"',
        f'[v] Compilation successful: "{output}"',
    ]
    check(len(lines) == len(expected) and all(
        line.startswith(prefix) for line, prefix in zip(lines, expected)),
        f"{name}: compile printed {lines}")
    check(not glob.glob(os.path.join(tmp, "Orrinvex_compile_*")),
          f"{name}: the build directory was not removed")
    executable = os.path.join(work, output)
    if status != 0 or not os.path.exists(executable):
        return None
    check(os.stat(executable).st_mode & 0o777 == 0o755, f"{name}: executable mode is not 0755")
    print(f"{name}: executable size {os.path.getsize(executable)} bytes")
    check_stand_alone(name, executable)

    times = {}
    for label, argv, cwd in (("launch", [binary, "launch", name + ".orx"] + PROGRAM_ARGUMENTS, app),
                             ("native", [executable] + PROGRAM_ARGUMENTS, elsewhere)):
        started = time.monotonic()
        result = run(argv, cwd)
        times[label] = time.monotonic() - started
        if label == "native":
            native = result
    print(f"{name}: run time launch {times['launch']:.3f} s, native {times['native']:.3f} s")
    for what, index in (("exit status", 0), ("standard output", 1), ("standard error", 2)):
        check(native[index] == launched[index],
              f"{name}: {what} differs: launch {launched[index]!r}, native {native[index]!r}")
    return executable


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not predicate():
        time.sleep(0.02)
    return predicate()


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        pass
    try:
        os.kill(pid, 0)
        return not os.path.exists("/proc/self")
    except ProcessLookupError:
        return True


def check_interrupted(binary, program, work, cache, build_timeout):
    os.makedirs(work)
    shutil.copy(program, work)
    env = dict(os.environ, TMPDIR=work, XDG_CACHE_HOME=cache)
    status, out, err = run([binary, "compile", os.path.basename(program), "interrupted"], work, env,
                           build_timeout)
    check(status == 0, f"interrupted: compile exited {status}: {err.decode(errors='replace')}")
    if status != 0:
        return
    pid_file = os.path.join(work, "child.pid")
    with open(os.path.join(work, "out.txt"), "w") as out_file:
        process = subprocess.Popen([os.path.join(work, "interrupted")], cwd=work,
                                   stdout=out_file, stderr=subprocess.PIPE,
                                   start_new_session=True)
    started = wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip())
    check(started, "interrupted: the child started")
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=30)
    check(status == -signal.SIGTERM, f"interrupted: ended by SIGTERM, got {status}")
    check(process.stderr.read() == b"", "interrupted: nothing on standard error")
    text = open(os.path.join(work, "out.txt")).read()
    check(text == "".join(f"line {i}\n" for i in range(1000)),
          f"interrupted: the output before the signal is all there ({len(text)} bytes)")
    if started:
        child = int(open(pid_file).read())
        check(wait_for(lambda: ended(child), 5), f"interrupted: the child {child} ended")


def check_bad_magic(executable, work):
    with open(executable, "rb") as f:
        data = bytearray(f.read())
    at = data.find(MAGIC)
    check(at >= 0, "the blob header was not found in the executable")
    check(data.find(MAGIC, at + 1) < 0, "the blob header appears more than once")
    if at < 0:
        return
    data[at] = ord("X")
    bad = os.path.join(work, "bad_magic")
    with open(bad, "wb") as f:
        f.write(data)
    os.chmod(bad, 0o755)
    sign(bad)
    status, out, err = run([bad], work)
    check((status, out, err) == (1, b"", b"[X] Cannot load bytecode: Bad magic\n"),
          f"bad magic: got {(status, out, err)!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-timeout", type=float, default=1500)
    parser.add_argument("programs", nargs="+")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)

    executable = None
    with tempfile.TemporaryDirectory(prefix="orx-native-") as root:
        cache = os.path.join(os.path.realpath(root), "cache")
        # The first program twice: once building the runtime library, once
        # taking it from the cache.
        programs = opts.programs[:1] + opts.programs
        for index, program in enumerate(programs):
            work = os.path.join(os.path.realpath(root), str(index))
            os.makedirs(work)
            built = compile_and_compare(binary, os.path.abspath(program), work, cache,
                                        opts.build_timeout)
            executable = executable or built
        if executable:
            check_bad_magic(executable, os.path.realpath(root))
        check_interrupted(binary, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                               "interrupted.orx"),
                          os.path.join(os.path.realpath(root), "interrupted"), cache,
                          opts.build_timeout)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all native checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
