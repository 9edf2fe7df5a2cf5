local function map(t, f) local r = {} for i = 1, #t do r[i] = f(t[i]) end return r end
local function filter(t, f) local r = {} for i = 1, #t do if f(t[i]) then r[#r + 1] = t[i] end end return r end
local function reduce(t, f, acc) for i = 1, #t do acc = f(acc, t[i]) end return acc end
local xs = {}
for i = 0, 999999 do xs[#xs + 1] = i end
local k = 3
local total = 0
for round = 1, 3 do
  local ys = filter(map(xs, function(x) return x * k end), function(x) return x % 2 == 0 end)
  total = total + reduce(ys, function(acc, x) return acc + x % 1000 end, 0)
end
print(string.format("%d", total))
