local xs = {}
local seed = 42
for i = 1, 1000000 do
  seed = (seed * 16807) % 2147483647
  xs[#xs + 1] = seed
end
local sum = 0
for i = 1, #xs do
  sum = sum + xs[i] % 1000
end
table.sort(xs)
print(string.format("%d", sum))
print(xs[1] <= xs[500001])
