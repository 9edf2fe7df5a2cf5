def main():
    parts = []
    i = 0
    while i < 300000:
        parts.append("item" + str(i) + "-" + str(i % 10))
        i = i + 1
    text = ",".join(parts)
    total = 0
    for p in text.split(","):
        if p.endswith("-7"):
            total = total + 1
    print(len(text))
    print(total)
main()
