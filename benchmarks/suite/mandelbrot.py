# Mandelbrot: the set drawn as a bitmap whose bytes are folded into a checksum.
import sys


def byte_xor(a, b):
    """Bitwise exclusive or of two bytes, with arithmetic only (as in every
    language of this suite)."""
    result = 0
    bit = 1
    for _ in range(8):
        if a % 2 != b % 2:
            result += bit
        a = (a - a % 2) // 2
        b = (b - b % 2) // 2
        bit *= 2
    return result


class Mandelbrot:
    def inner_benchmark_loop(self, inner):
        return self.verify_result(self.mandelbrot(inner), inner)

    def verify_result(self, result, inner):
        if inner == 500:
            return result == 191
        if inner == 750:
            return result == 50
        if inner == 1:
            return result == 128
        if inner == 10:
            return result == 127
        print(f"No verification result for {inner} found")
        print(f"Result is: {result}")
        return False

    def mandelbrot(self, size):
        sum_ = 0
        byte_acc = 0
        bit_num = 0
        y = 0
        while y < size:
            ci = (2.0 * y / size) - 1.0
            x = 0
            while x < size:
                zrzr = 0.0
                zi = 0.0
                zizi = 0.0
                cr = (2.0 * x / size) - 1.5
                z = 0
                not_done = True
                escape = 0
                while not_done and z < 50:
                    zr = zrzr - zizi + cr
                    zi = 2.0 * zr * zi + ci
                    zrzr = zr * zr
                    zizi = zi * zi
                    if zrzr + zizi > 4.0:
                        not_done = False
                        escape = 1
                    z += 1
                byte_acc = byte_acc * 2 + escape
                bit_num += 1
                if bit_num == 8:
                    sum_ = byte_xor(sum_, byte_acc)
                    byte_acc = 0
                    bit_num = 0
                elif x == size - 1:
                    while bit_num < 8:
                        byte_acc *= 2
                        bit_num += 1
                    sum_ = byte_xor(sum_, byte_acc)
                    byte_acc = 0
                    bit_num = 0
                x += 1
            y += 1
        return sum_


if not Mandelbrot().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 750):
    print("Mandelbrot: incorrect result")
    sys.exit(1)
print("Mandelbrot: ok")
