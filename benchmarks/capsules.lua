local Account = {}
Account.__index = Account
function Account.new() return setmetatable({balance = 0, count = 0}, Account) end
function Account:deposit(x)
  self.balance = self.balance + x
  self.count = self.count + 1
  return self.balance
end
local a = Account.new()
for i = 0, 999999 do
  a:deposit(i % 10)
end
print(string.format("%d", a.balance))
print(string.format("%d", a.count))
