-- Storage: builds a tree of arrays, stressing allocation and collection.
local Random = {}
Random.__index = Random
function Random.new() return setmetatable({seed = 74755}, Random) end
function Random:next()
  self.seed = ((self.seed * 1309) + 13849) % 65536
  return self.seed
end

-- An array of `size` empty slots, as a new Object[size] would be.
local function new_array(size)
  local a = {}
  for i = 1, size do a[i] = false end
  return a
end

local Storage = {}
Storage.__index = Storage
function Storage:benchmark()
  local random = Random.new()
  self.count = 0
  self:build_tree_depth(7, random)
  return self.count
end
function Storage:build_tree_depth(depth, random)
  self.count = self.count + 1
  if depth == 1 then
    return new_array(random:next() % 10 + 1)
  end
  local arr = new_array(4)
  for i = 1, 4 do arr[i] = self:build_tree_depth(depth - 1, random) end
  return arr
end
function Storage:verify_result(result) return result == 5461 end
function Storage:inner_benchmark_loop(inner)
  for _ = 1, inner do
    if not self:verify_result(self:benchmark()) then return false end
  end
  return true
end

local inner = tonumber(arg[1]) or 800
if not setmetatable({}, Storage):inner_benchmark_loop(inner) then
  print("Storage: incorrect result"); os.exit(1)
end
print("Storage: ok")
