-- Permute: generates all permutations of six elements by swapping.
local Permute = {}
Permute.__index = Permute
function Permute:benchmark()
  self.count = 0
  self.v = {0, 0, 0, 0, 0, 0}
  self:permute(6)
  return self.count
end
function Permute:permute(n)
  self.count = self.count + 1
  if n ~= 0 then
    local n1 = n - 1
    self:permute(n1)
    for i = n1, 0, -1 do
      self:swap(n1, i)
      self:permute(n1)
      self:swap(n1, i)
    end
  end
end
function Permute:swap(i, j)
  local v = self.v
  local tmp = v[i + 1]
  v[i + 1] = v[j + 1]
  v[j + 1] = tmp
end
function Permute:verify_result(result) return result == 8660 end
function Permute:inner_benchmark_loop(inner)
  for _ = 1, inner do
    if not self:verify_result(self:benchmark()) then return false end
  end
  return true
end

local inner = tonumber(arg[1]) or 1000
if not setmetatable({}, Permute):inner_benchmark_loop(inner) then
  print("Permute: incorrect result"); os.exit(1)
end
print("Permute: ok")
