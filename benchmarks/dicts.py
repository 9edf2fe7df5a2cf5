def main():
    d = {}
    i = 0
    while i < 200000:
        d["k" + str(i)] = i
        i = i + 1
    total = 0
    i = 0
    while i < 200000:
        total = total + d["k" + str(i * 7 % 200000)]
        i = i + 1
    print(len(d))
    print(total)
main()
