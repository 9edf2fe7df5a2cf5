#!/usr/bin/env python3
"""The Python peer of actors_bench: the same four shapes with threads and queues.

  live      10,000 threads say they are there and wait on their own queues; once
            all wait, each is released with one message: memory per live thread;
  pingpong  two threads make 100,000 round trips through two queues;
  fanout    the main thread sends 100,000 jobs round robin to 16 relay threads,
            each of which answers every job (200,000 messages);
  fanwork   the same with 2,000 steps of a counting loop per job at the relay;
  spawn     the main thread starts 100,000 threads, each puts one message into
            its queue and ends: time per thread.

Usage: actors_peer.py [shape]...  (all five by default). Each shape prints
"<shape> <wall s> <cpu s> <figure> <unit>", as actors_bench does.
"""

import queue
import resource
import sys
import threading
import time

LIVE = 10_000
ROUND_TRIPS = 100_000
JOBS = 100_000
RELAYS = 16
SPAWNS = 100_000
STEPS_PER_JOB = 2000


def current_rss():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * resource.getpagesize()
    except OSError:
        return 0


def peak_rss():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def live():
    # Small stacks, as the actors' VMs start small too.
    threading.stack_size(64 * 1024)
    before = current_rss()
    mailboxes = [queue.SimpleQueue() for _ in range(LIVE)]
    hellos = queue.SimpleQueue()

    def waiter(box):
        hellos.put(1)
        box.get()

    threads = [threading.Thread(target=waiter, args=(box,)) for box in mailboxes]
    for t in threads:
        t.start()
    for _ in range(LIVE):
        hellos.get()
    for box in mailboxes:
        box.put(1)
    for t in threads:
        t.join()
    peak = peak_rss()
    threading.stack_size(0)
    per_thread = (peak - before if before and peak > before else peak) / LIVE
    return lambda wall: (per_thread / 1024, "KB/actor")


def pingpong():
    to_pong, to_ping = queue.SimpleQueue(), queue.SimpleQueue()

    def pong():
        while True:
            m = to_pong.get()
            if m == "stop":
                return
            to_ping.put(m)

    def ping():
        for i in range(ROUND_TRIPS):
            to_pong.put(i)
            to_ping.get()
        to_pong.put("stop")

    threads = [threading.Thread(target=pong), threading.Thread(target=ping)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return lambda wall: (wall / ROUND_TRIPS * 1e6, "us/round-trip")


def fanout(steps=0):
    answers = queue.SimpleQueue()
    boxes = [queue.SimpleQueue() for _ in range(RELAYS)]

    def relay(box, n):
        for _ in range(n):
            job = box.get()
            i = 0
            while i < steps:
                i += 1
            answers.put(job)

    threads = [threading.Thread(target=relay, args=(box, JOBS // RELAYS)) for box in boxes]
    for t in threads:
        t.start()
    for i in range(JOBS):
        boxes[i % RELAYS].put(i)
    for _ in range(JOBS):
        answers.get()
    for t in threads:
        t.join()
    return lambda wall: (2 * JOBS / wall / 1e6, "M msg/s")


def spawn():
    collector = queue.SimpleQueue()
    threads = []
    for _ in range(SPAWNS):
        t = threading.Thread(target=collector.put, args=(1.0,))
        t.start()
        threads.append(t)
    for _ in range(SPAWNS):
        collector.get()
    for t in threads:
        t.join()
    return lambda wall: (wall / SPAWNS * 1e6, "us/actor")


def main():
    shapes = {"live": live, "pingpong": pingpong, "fanout": fanout,
              "fanwork": lambda: fanout(STEPS_PER_JOB), "spawn": spawn}
    chosen = sys.argv[1:] or list(shapes)
    for name in chosen:
        if name not in shapes:
            print("usage: actors_peer.py [live|pingpong|fanout|fanwork|spawn]...",
                  file=sys.stderr)
            return 64
        cpu_before = cpu_seconds()
        start = time.perf_counter()
        figure = shapes[name]()
        wall = time.perf_counter() - start
        value, unit = figure(wall)
        print(f"{name:<9} {wall:8.3f} {cpu_seconds() - cpu_before:8.3f} {value:10.3f} {unit}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
