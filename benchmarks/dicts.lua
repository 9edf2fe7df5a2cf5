local d = {}
local n = 0
for i = 0, 199999 do
  d["k" .. tostring(i)] = i
  n = n + 1
end
local sum = 0
for i = 0, 199999 do
  sum = sum + d["k" .. tostring(i * 7 % 200000)]
end
print(n)
print(string.format("%d", sum))
