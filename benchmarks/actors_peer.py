#!/usr/bin/env python3
"""The peer of actors_bench: the same three shapes with Python threads and queues.

  live      10,000 threads that each wait on their own queue, then are released
            with one message each: peak memory per live thread;
  pingpong  two threads exchange 100,000 messages through two queues;
  fanout    10,000 threads each put one message into the main thread's queue.

Usage: actors_peer.py [live|pingpong|fanout]...  (all three by default)
"""

import queue
import resource
import sys
import threading
import time

LIVE_ACTORS = 10_000
PING_PONG_MESSAGES = 100_000
FAN_OUT_ACTORS = 10_000


def current_rss():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * resource.getpagesize()
    except OSError:
        return 0


def peak_rss():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def bench_live():
    # Small stacks, as the actors' VMs start small too.
    threading.stack_size(64 * 1024)
    before = current_rss()
    start = time.perf_counter()
    mailboxes = [queue.SimpleQueue() for _ in range(LIVE_ACTORS)]
    threads = [threading.Thread(target=box.get) for box in mailboxes]
    for t in threads:
        t.start()
    for box in mailboxes:
        box.put(1)
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    peak = peak_rss()
    per_actor = (peak - before if before and peak > before else peak) / LIVE_ACTORS
    print(f"live      {LIVE_ACTORS:>6} threads {seconds:8.3f} s  peak {peak / 1048576:7.1f} MB"
          f"  {per_actor / 1024:7.1f} KB per live thread")
    threading.stack_size(0)


def bench_pingpong():
    to_pong, to_ping, done = queue.SimpleQueue(), queue.SimpleQueue(), queue.SimpleQueue()

    def pong():
        while True:
            m = to_pong.get()
            if m == "stop":
                return
            to_ping.put(m)

    def ping(n):
        for i in range(n):
            to_pong.put(i)
            to_ping.get()
        to_pong.put("stop")
        done.put("done")

    start = time.perf_counter()
    threads = [threading.Thread(target=pong), threading.Thread(target=ping, args=(PING_PONG_MESSAGES // 2,))]
    for t in threads:
        t.start()
    done.get()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    print(f"pingpong  {PING_PONG_MESSAGES:>6} msgs    {seconds:8.3f} s  "
          f"{PING_PONG_MESSAGES / seconds:12.0f} messages/s")


def bench_fanout():
    collector = queue.SimpleQueue()
    start = time.perf_counter()
    threads = []
    for _ in range(FAN_OUT_ACTORS):
        t = threading.Thread(target=collector.put, args=(1.0,))
        t.start()
        threads.append(t)
    for _ in range(FAN_OUT_ACTORS):
        collector.get()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    print(f"fanout    {FAN_OUT_ACTORS:>6} threads {seconds:8.3f} s  "
          f"{FAN_OUT_ACTORS / seconds:12.0f} messages/s (start + put + get)")


def main():
    benches = {"live": bench_live, "pingpong": bench_pingpong, "fanout": bench_fanout}
    chosen = sys.argv[1:] or ["live", "pingpong", "fanout"]
    for name in chosen:
        if name not in benches:
            print("usage: actors_peer.py [live|pingpong|fanout]...", file=sys.stderr)
            return 64
        benches[name]()
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
