#!/usr/bin/env python3
"""A windowed program whose display server goes away ends promptly.

Starts its own Xvfb, runs a program that opens a gfx window and redraws it
in a loop, waits until the window is on the screen, kills Xvfb and expects
Orrinvex to end within a few seconds with a non-zero status, the client
library's message about the broken connection on standard error, and
everything the program printed before on standard output.

Exit status 77 (skipped) when Xvfb is missing or no window shows up (a
build or machine without a windowing back end).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAM = """transmit("before the window")
gfx.open(64, 48, "lost display")
transmit("window open")
frames = 0
orbit gfx.update() {
  gfx.clear(frames % 256, 40, 80)
  frames = frames + 1
}
transmit("the loop ended")
"""


def window_shown(display):
    if shutil.which("xwininfo") is None:
        time.sleep(2)
        return True
    listing = subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                             capture_output=True, text=True)
    return "lost display" in listing.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    opts = parser.parse_args()
    if shutil.which("Xvfb") is None:
        print("SKIP: Xvfb is not installed")
        return 77

    with tempfile.TemporaryDirectory(prefix="orx-display-") as work:
        # Xvfb picks a free display number and writes it to the pipe.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                 "-screen", "0", "320x240x24"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            xvfb.kill()
            xvfb.wait()
            print("FAIL: Xvfb reported no display")
            return 1
        display = ":" + number

        source = os.path.join(work, "lost_display.orx")
        with open(source, "w") as f:
            f.write(PROGRAM)
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("SDL_VIDEODRIVER", None)
        program = subprocess.Popen([opts.binary, "launch", "lost_display.orx"], cwd=work,
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while not window_shown(display):
                if program.poll() is not None or time.monotonic() > deadline:
                    print("SKIP: no window appeared on the display")
                    return 77
                time.sleep(0.1)
            xvfb.kill()
            xvfb.wait()
            started = time.monotonic()
            try:
                out, err = program.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                print("FAIL: the program still runs 10 s after its display went away")
                return 1
            took = time.monotonic() - started
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            if xvfb.poll() is None:
                xvfb.kill()
                xvfb.wait()

    ok = True
    if program.returncode == 0:
        print("--- exit status: expected non-zero, got 0")
        ok = False
    if not out.endswith(b"before the window\nwindow open\n"):
        print(f"--- standard output lost what the program printed: {out!r}")
        ok = False
    # Xlib words it by the error its last read met: "X connection to :N
    # broken" when the server closed the socket, "XIO:  fatal IO error 11
    # (...) on X server ":N"" when the read found nothing yet.
    broken = (b"X connection to " + display.encode() in err or
              b'fatal IO error' in err and b'on X server "' + display.encode() + b'"' in err)
    if not broken:
        print(f"--- standard error does not report the broken connection: {err!r}")
        ok = False
    print(f"{'PASS' if ok else 'FAIL'}: ended {took:.2f} s after the display went away, "
          f"status {program.returncode}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
