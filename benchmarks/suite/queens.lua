-- Queens: the eight queens problem, solved ten times per benchmark.
local Queens = {}
Queens.__index = Queens
function Queens:benchmark()
  local result = true
  for _ = 1, 10 do result = result and self:queens() end
  return result
end
function Queens:queens()
  self.free_rows = {}
  self.free_maxs = {}
  self.free_mins = {}
  self.queen_rows = {}
  for i = 1, 8 do self.free_rows[i] = true end
  for i = 1, 16 do self.free_maxs[i] = true end
  for i = 1, 16 do self.free_mins[i] = true end
  for i = 1, 8 do self.queen_rows[i] = -1 end
  return self:place_queen(0)
end
function Queens:place_queen(c)
  for r = 0, 7 do
    if self:get_row_column(r, c) then
      self.queen_rows[r + 1] = c
      self:set_row_column(r, c, false)
      if c == 7 then return true end
      if self:place_queen(c + 1) then return true end
      self:set_row_column(r, c, true)
    end
  end
  return false
end
function Queens:get_row_column(r, c)
  return self.free_rows[r + 1] and self.free_maxs[c + r + 1] and self.free_mins[c - r + 8]
end
function Queens:set_row_column(r, c, v)
  self.free_rows[r + 1] = v
  self.free_maxs[c + r + 1] = v
  self.free_mins[c - r + 8] = v
end
function Queens:verify_result(result) return result end
function Queens:inner_benchmark_loop(inner)
  for _ = 1, inner do
    if not self:verify_result(self:benchmark()) then return false end
  end
  return true
end

local inner = tonumber(arg[1]) or 1000
if not setmetatable({}, Queens):inner_benchmark_loop(inner) then
  print("Queens: incorrect result"); os.exit(1)
end
print("Queens: ok")
