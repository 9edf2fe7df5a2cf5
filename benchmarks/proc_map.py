# Peer of proc_map.orx: 1,000 elements mapped on one thread each.
from concurrent.futures import ThreadPoolExecutor


def work(x):
    s = 0
    i = 0
    while i < 2000:
        s = s + i * x
        i = i + 1
    return s


with ThreadPoolExecutor(max_workers=1000) as pool:
    results = list(pool.map(work, range(1000)))
print(len(results))
print(results[999])
