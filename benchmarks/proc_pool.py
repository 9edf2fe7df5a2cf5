# Peer of proc_pool.orx: 10,000 jobs on a pool of 4 worker threads.
from concurrent.futures import ThreadPoolExecutor


def job(x):
    s = 0
    i = 0
    while i < 200:
        s = s + i * x
        i = i + 1
    return s


with ThreadPoolExecutor(max_workers=4) as pool:
    futures = [pool.submit(job, x) for x in range(10000)]
    total = 0
    for f in futures:
        total = total + f.result()
print(total)
