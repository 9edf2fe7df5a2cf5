#!/usr/bin/env python3
"""Fails when an object file of one layer uses what its layer may not reach.

  check_layers.py --nm NM --layer NAME OBJECTS ... [--layer NAME OBJECTS ...]

OBJECTS are the object files of the layer's library (one argument each, or one
argument holding a ';'-separated list, as CMake's $<TARGET_OBJECTS:...> gives).
The rules, read from the symbols `nm` lists:

- an object of vm uses no symbol that an object of concurrency defines (the VM
  reaches the scheduler and the proc runtime only through the interface it
  declares itself);
- an object of host uses no symbol defined in vm or concurrency;
- no object outside host references a raw operating-system call (files,
  directories, sockets, processes, the loader, thread names): those sit behind
  the small functions of host/.

Every violation is printed as "OBJECT: uses SYMBOL (REASON)"; the exit status is
1 when there is any, 0 otherwise.
"""
import argparse
import os
import re
import subprocess
import sys

# Layers whose definitions a layer must not use.
FORBIDDEN_PROVIDERS = {
    "vm": ["concurrency"],
    "host": ["vm", "concurrency"],
}

# Raw calls of the operating system. Matched on the undefined symbols of an
# object, also in their large-file (...64), fortified (__..._chk, ..._2) and
# internal (__...) spellings.
OS_CALLS = [
    "open", "openat", "creat", "read", "pread", "write", "pwrite", "close", "stat", "lstat",
    "fstat", "fstatat", "statx", "access", "socket", "bind", "listen", "accept", "accept4",
    "connect", "recv", "recvfrom", "send", "sendto", "setsockopt", "getsockopt", "getaddrinfo",
    "mkdir", "rmdir", "unlink", "unlinkat", "rename", "renameat", "chdir", "getcwd", "realpath",
    "opendir", "fdopendir", "readdir", "closedir", "ftruncate", "fchmod", "chmod", "readlink",
    "posix_spawn", "posix_spawnp", "posix_spawn_file_actions_init",
    "posix_spawn_file_actions_adddup2", "posix_spawn_file_actions_addopen",
    "posix_spawn_file_actions_addclose", "posix_spawn_file_actions_destroy", "fork", "execv",
    "execvp", "execve", "waitpid", "pipe", "pipe2", "dup2", "fcntl", "isatty", "getpid",
    "dlopen", "dlsym", "dlclose", "pthread_setname_np", "gethostname",
]
OS_CALL_PATTERN = re.compile(
    r"^_*(?:" + "|".join(re.escape(name) for name in OS_CALLS) + r")(?:64)?(?:_chk|_2)?$")


def split_objects(arguments):
    objects = []
    for argument in arguments:
        objects.extend(part for part in argument.split(";") if part)
    return objects


def symbols(nm, path, defined):
    option = "--defined-only" if defined else "--undefined-only"
    out = subprocess.run([nm, option, "--format=posix", path], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        name = fields[0]
        # Only strong global definitions count: local ones cannot be used from
        # elsewhere, and weak ones (inline functions, template instances) are
        # everybody's.
        if defined and (len(fields) < 2 or fields[1] not in ("T", "D", "B", "R", "C", "G", "S")):
            continue
        names.add(name.split("@")[0])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--layer", nargs="+", action="append", required=True,
                        metavar=("NAME", "OBJECTS"))
    opts = parser.parse_args()
    layers = {entry[0]: split_objects(entry[1:]) for entry in opts.layer}
    for name, objects in layers.items():
        if not objects:
            sys.exit(f"layer {name}: no object files")

    defined_by = {name: set() for name in layers}
    for name, objects in layers.items():
        for path in objects:
            defined_by[name] |= symbols(opts.nm, path, defined=True)

    violations = []
    for name, objects in layers.items():
        providers = [p for p in FORBIDDEN_PROVIDERS.get(name, []) if p in layers]
        for path in objects:
            used = symbols(opts.nm, path, defined=False)
            for provider in providers:
                for symbol in sorted(used & defined_by[provider]):
                    violations.append(f"{path}: uses {symbol} (defined in {provider}/)")
            if name != "host":
                for symbol in sorted(s for s in used if OS_CALL_PATTERN.match(s)):
                    violations.append(f"{path}: uses {symbol} (a raw system call outside host/)")
    for violation in violations:
        print(violation)
    checked = sum(len(objects) for objects in layers.values())
    print(f"{checked} objects of {len(layers)} layers checked, {len(violations)} violations")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
