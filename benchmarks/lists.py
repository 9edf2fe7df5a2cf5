def main():
    xs = []
    seed = 42
    i = 0
    while i < 1000000:
        seed = (seed * 16807) % 2147483647
        xs.append(seed)
        i = i + 1
    total = 0
    i = 0
    while i < len(xs):
        total = total + xs[i] % 1000
        i = i + 1
    xs.sort()
    print(total)
    print("true" if xs[0] <= xs[500000] else "false")
main()
