def main():
    i = 0
    kept = 0
    while i < 10000000:
        xs = [i, i + 1, i + 2]
        kept = kept + xs[2] - xs[1]
        i = i + 1
    print(kept)
main()
