#!/usr/bin/env python3
"""A real install: `cmake --install BUILD --prefix P`, the installed files
checked, the prefix moved elsewhere, and then, with the source and build
trees hidden (empty file systems mounted over them in a private mount
namespace), the installed toolchain compiles an executable script and the
program runs; `run` and `--version` work there too, and a compile whose
runtime sources are missing names where it looked.

Hiding the trees needs `unshare` with a mount namespace (as root, or with
unprivileged user namespaces). Where that is refused, the same steps run
with the trees in place and the test says so. An emulated build keeps its
target system ($QEMU_LD_PREFIX, inside the build tree) visible."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HELLO = '#!/usr/bin/env -S Orrinvex run\ntransmit("Hello from an installed toolchain")\n'


def fail(message):
    print(f"FAIL: {message}")
    return 1


def hiding_command(hidden, kept, spare):
    """A command prefix that runs its program with `hidden` directories
    covered by empty file systems, except the directories `kept` inside them
    (mounted again where they were, through `spare`), or None where no mount
    namespace can be made."""
    steps = []
    for i, keep in enumerate(kept):
        steps.append(f'mkdir -p "{spare}/{i}" && mount --bind "{keep}" "{spare}/{i}"')
    # The deepest first: a tree inside another is gone once the outer one is covered.
    for d in sorted(hidden, key=len, reverse=True):
        steps.append(f'mount -t tmpfs none "{d}"')
    for i, keep in enumerate(kept):
        steps.append(f'mkdir -p "{keep}" && mount --bind "{spare}/{i}" "{keep}"')
    script = " && ".join(steps + ['exec "$@"'])
    for base in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        command = base + ["sh", "-c", script, "hide"]
        probe = subprocess.run(command + ["true"], capture_output=True)
        if probe.returncode == 0:
            return command
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--ships-runtime", required=True, choices=["ON", "OFF"])
    opts = parser.parse_args()
    build = os.path.realpath(opts.build_dir)
    source = os.path.realpath(opts.source_dir)

    with tempfile.TemporaryDirectory(prefix="orx-install-") as work:
        work = os.path.realpath(work)
        if work.startswith(source + os.sep) or work.startswith(build + os.sep):
            print("SKIP: the temporary directory lies inside the trees to hide")
            return 77
        prefix = os.path.join(work, "prefix")
        installed = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                                   capture_output=True, text=True)
        if installed.returncode != 0:
            return fail(f"cmake --install: {installed.stdout}{installed.stderr}")

        expected = ["bin/Orrinvex", "share/man/man1/Orrinvex.1", "share/doc/orrinvex/guide.md",
                    "share/orrinvex/runtime-src/src/vm/vm.h",
                    "share/orrinvex/runtime-src/src/concurrency/program_entry.cpp"]
        for rel in expected:
            if not os.path.isfile(os.path.join(prefix, rel)):
                return fail(f"{rel} was not installed")
        for folder in ("driver", "frontend"):
            if os.path.exists(os.path.join(prefix, "share/orrinvex/runtime-src/src", folder)):
                return fail(f"the front-end folder {folder} was installed with the runtime")
        libraries = [root for root, _, files in os.walk(prefix)
                     if "liborrinvex_runtime.a" in files]
        if (opts.ships_runtime == "ON") != bool(libraries):
            return fail(f"runtime library installed: {libraries}, build ships one: "
                        f"{opts.ships_runtime}")
        for name in ("key", "link.ninja", "compiler"):
            if libraries and not os.path.isfile(os.path.join(libraries[0], name)):
                return fail(f"{name} missing beside the installed runtime library")

        # The man page is well-formed (groff's warnings are errors here).
        if shutil.which("groff"):
            page = subprocess.run(["groff", "-man", "-ww", "-z",
                                   os.path.join(prefix, "share/man/man1/Orrinvex.1")],
                                  capture_output=True, text=True)
            if page.returncode != 0 or page.stderr:
                return fail(f"groff on the man page: {page.stderr}")

        # The prefix works wherever it is moved.
        moved = os.path.join(work, "moved")
        shutil.move(prefix, moved)
        binary = os.path.join(moved, "bin", "Orrinvex")
        project = os.path.join(work, "project")
        os.makedirs(project)
        with open(os.path.join(project, "hello.orx"), "w") as f:
            f.write(HELLO)

        # An emulated build's target system (its C library, and the libraries
        # programs link) lives in the build tree; it stays, as a system would.
        kept = [os.path.realpath(os.environ["QEMU_LD_PREFIX"])] \
            if os.environ.get("QEMU_LD_PREFIX") else []
        hide = hiding_command([source, build], kept, os.path.join(work, "kept-mounts"))
        if hide is None:
            print("NOTE: no mount namespace here; the trees stay in place")
            hide = []
        env = dict(os.environ)
        for name in ("ORRINVEX_RUNTIME_DIR", "ORRINVEX_DIAGNOSTICS", "CXX"):
            env.pop(name, None)
        env["XDG_CACHE_HOME"] = os.path.join(work, "cache")
        env["TMPDIR"] = work
        env["PATH"] = os.path.join(moved, "bin") + os.pathsep + env.get("PATH", "")

        def run(args, **changes):
            return subprocess.run(hide + args, cwd=project, env=dict(env, **changes),
                                  capture_output=True, text=True, timeout=1800)

        if hide:
            # What the toolchain could take from the trees is gone.
            traces = [os.path.join(source, "src"), os.path.join(source, "CMakeLists.txt"),
                      os.path.join(build, "Orrinvex"), os.path.join(build, "runtime"),
                      os.path.join(build, "CMakeCache.txt")]
            seen = run(["sh", "-c", 'for p; do [ -e "$p" ] && echo "$p"; done; true', "seen"]
                       + traces)
            if seen.stdout.split():
                return fail(f"the trees are not hidden: {seen.stdout}")

        version = run([binary, "--version"])
        if version.returncode != 0 or not version.stdout.startswith("Orrinvex "):
            return fail(f"--version: {version.stdout}{version.stderr}")
        ran = run([binary, "run", "hello.orx"])
        if (ran.returncode, ran.stdout) != (0, "Hello from an installed toolchain\n"):
            return fail(f"run: {ran.returncode} {ran.stdout}{ran.stderr}")

        # (That failure keeps its build directory, as every failed build does:
        # it goes to a directory of its own.)
        missing = os.path.join(work, "no-runtime")
        kept = os.path.join(work, "kept")
        os.makedirs(kept)
        nothing = run([binary, "compile", "hello.orx"], ORRINVEX_RUNTIME_DIR=missing, TMPDIR=kept)
        second = (f"  looked in '{missing}/src' (from ORRINVEX_RUNTIME_DIR); set "
                  "ORRINVEX_RUNTIME_DIR to the directory that holds the runtime sources' src/\n")
        if nothing.returncode != 1 or nothing.stderr != (
                "[X] Compilation failed: Cannot read Orrinvex src: No such file or directory "
                "(os error 2)\n" + second):
            return fail(f"compile without runtime sources: {nothing.stderr}")

        if opts.ships_runtime == "OFF":
            # Without a shipped library the compile would build the whole
            # runtime first, which the native test already does.
            print("NOTE: this build ships no runtime library; the compile is not tried")
            return 0
        compiled = run([binary, "compile", "hello.orx", "hello"])
        if compiled.returncode != 0:
            return fail(f"compile: {compiled.stdout}{compiled.stderr}")
        hello = run(["./hello"])
        if (hello.returncode, hello.stdout) != (0, "Hello from an installed toolchain\n"):
            return fail(f"the compiled program: {hello.returncode} {hello.stdout}{hello.stderr}")
        leftovers = [e for e in os.listdir(work) if e.startswith("Orrinvex_compile_")]
        if leftovers:
            return fail(f"build directories left behind: {leftovers}")
    print("the installed toolchain compiles and runs with the trees "
          + ("hidden" if hide else "in place"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
