class Account:
    def __init__(self):
        self.balance = 0
        self.count = 0
    def deposit(self, x):
        self.balance = self.balance + x
        self.count = self.count + 1
        return self.balance

def main():
    a = Account()
    i = 0
    while i < 1000000:
        a.deposit(i % 10)
        i = i + 1
    print(a.balance)
    print(a.count)
main()
