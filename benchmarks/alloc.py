def main():
    s = 0
    i = 0
    while i < 3000000:
        pair = [i, i + 1]
        d = {"a": pair}
        s = s + d["a"][1] - pair[0]
        i = i + 1
    print(s)
main()
