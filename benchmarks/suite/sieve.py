# Sieve: the sieve of Eratosthenes over 5000 flags.
import sys


class Benchmark:
    def inner_benchmark_loop(self, inner):
        for _ in range(inner):
            if not self.verify_result(self.benchmark()):
                return False
        return True


class Sieve(Benchmark):
    def benchmark(self):
        flags = [True] * 5000
        return self.sieve(flags, 5000)

    def sieve(self, flags, size):
        prime_count = 0
        for i in range(2, size + 1):
            if flags[i - 1]:
                prime_count += 1
                k = i + i
                while k <= size:
                    flags[k - 1] = False
                    k += i
        return prime_count

    def verify_result(self, result):
        return result == 669


if not Sieve().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 2000):
    print("Sieve: incorrect result")
    sys.exit(1)
print("Sieve: ok")
