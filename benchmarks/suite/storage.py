# Storage: builds a tree of arrays, stressing allocation and collection.
import sys


class Random:
    def __init__(self):
        self.seed = 74755

    def next(self):
        self.seed = ((self.seed * 1309) + 13849) % 65536
        return self.seed


class Benchmark:
    def inner_benchmark_loop(self, inner):
        for _ in range(inner):
            if not self.verify_result(self.benchmark()):
                return False
        return True


class Storage(Benchmark):
    def benchmark(self):
        random = Random()
        self.count = 0
        self.build_tree_depth(7, random)
        return self.count

    def build_tree_depth(self, depth, random):
        self.count += 1
        if depth == 1:
            return [None] * (random.next() % 10 + 1)
        arr = [None] * 4
        for i in range(4):
            arr[i] = self.build_tree_depth(depth - 1, random)
        return arr

    def verify_result(self, result):
        return result == 5461


if not Storage().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 800):
    print("Storage: incorrect result")
    sys.exit(1)
print("Storage: ok")
