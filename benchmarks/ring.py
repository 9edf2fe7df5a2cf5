# Peer of ring.orx: a ring of threads, each with its own queue, passes a
# counter around twice; the main thread closes the ring. Prints the time from
# the first thread start to the final count ("elapsed <seconds>"), then the count.
# Usage: ring.py [actors]   (10,000 by default)
import queue
import sys
import threading
import time

actors = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
rounds = 2
threading.stack_size(64 * 1024)
boxes = [queue.SimpleQueue() for _ in range(actors + 1)]  # 0 is the main thread


def node(i):
    nxt = boxes[(i + 1) % (actors + 1)]
    own = boxes[i]
    for _ in range(rounds):
        nxt.put(own.get() + 1)


start = time.perf_counter()
threads = [threading.Thread(target=node, args=(i,)) for i in range(1, actors + 1)]
for t in threads:
    t.start()
boxes[1].put(0)
for _ in range(rounds - 1):
    boxes[1].put(boxes[0].get() + 1)
final = boxes[0].get()
print(f"elapsed {time.perf_counter() - start:.6f}")
print(final)
for t in threads:
    t.join()
