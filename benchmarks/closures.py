from functools import reduce
def main():
    xs = list(range(1000000))
    k = 3
    total = 0
    for _ in range(3):
        ys = list(filter(lambda x: x % 2 == 0, map(lambda x: x * k, xs)))
        total = total + reduce(lambda acc, x: acc + x % 1000, ys, 0)
    print(total)
main()
