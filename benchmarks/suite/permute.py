# Permute: generates all permutations of six elements by swapping.
import sys


class Benchmark:
    def inner_benchmark_loop(self, inner):
        for _ in range(inner):
            if not self.verify_result(self.benchmark()):
                return False
        return True


class Permute(Benchmark):
    def benchmark(self):
        self.count = 0
        self.v = [0, 0, 0, 0, 0, 0]
        self.permute(6)
        return self.count

    def permute(self, n):
        self.count += 1
        if n != 0:
            n1 = n - 1
            self.permute(n1)
            for i in range(n1, -1, -1):
                self.swap(n1, i)
                self.permute(n1)
                self.swap(n1, i)

    def swap(self, i, j):
        v = self.v
        tmp = v[i]
        v[i] = v[j]
        v[j] = tmp

    def verify_result(self, result):
        return result == 8660


if not Permute().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 1000):
    print("Permute: incorrect result")
    sys.exit(1)
print("Permute: ok")
