-- CD: collision detection of simulated aircraft, with red-black trees of voxels.

-- Vector: a growable array with a moving start, as in the suite's own library
-- (the programs use no built-in collection beyond plain arrays).
local Vector = {}
Vector.__index = Vector
function Vector.new(size)
  return setmetatable({storage = {}, capacity = size or 50, first_idx = 1, last_idx = 1}, Vector)
end
function Vector.with(elem)
  local v = Vector.new(1)
  v:append(elem)
  return v
end
function Vector:at(idx)
  if idx > self.capacity then return nil end
  return self.storage[idx]
end
function Vector:at_put(idx, val)
  if idx > self.capacity then
    local new_length = self.capacity
    while new_length < idx do new_length = new_length * 2 end
    local new_storage = {}
    for i = 1, self.last_idx - 1 do new_storage[i] = self.storage[i] end
    self.storage = new_storage
    self.capacity = new_length
  end
  self.storage[idx] = val
  if self.last_idx < idx + 1 then self.last_idx = idx + 1 end
end
function Vector:append(elem)
  if self.last_idx > self.capacity then
    local new_storage = {}
    for i = 1, self.last_idx - 1 do new_storage[i] = self.storage[i] end
    self.storage = new_storage
    self.capacity = 2 * self.capacity
  end
  self.storage[self.last_idx] = elem
  self.last_idx = self.last_idx + 1
end
function Vector:is_empty() return self.last_idx == self.first_idx end
function Vector:for_each(fn)
  for i = self.first_idx, self.last_idx - 1 do fn(self.storage[i]) end
end
function Vector:has_some(fn)
  for i = self.first_idx, self.last_idx - 1 do
    if fn(self.storage[i]) then return true end
  end
  return false
end
function Vector:get_one(fn)
  for i = self.first_idx, self.last_idx - 1 do
    local e = self.storage[i]
    if fn(e) then return e end
  end
  return nil
end
function Vector:first()
  if self:is_empty() then return nil end
  return self.storage[self.first_idx]
end
function Vector:remove_first()
  if self:is_empty() then return nil end
  self.first_idx = self.first_idx + 1
  return self.storage[self.first_idx - 1]
end
function Vector:remove(obj)
  local new_array = {}
  local new_last = 1
  local found = false
  self:for_each(function(it)
    if it.id == obj.id then
      found = true
    else
      new_array[new_last] = it
      new_last = new_last + 1
    end
  end)
  self.storage = new_array
  self.last_idx = new_last
  self.first_idx = 1
  return found
end
function Vector:remove_all()
  self.first_idx = 1
  self.last_idx = 1
  self.storage = {}
end
function Vector:size() return self.last_idx - self.first_idx end
function Vector:sort(fn)
  if self:size() > 0 then self:sort_range(self.first_idx, self.last_idx - 1, fn) end
end
function Vector:sort_range(i, j, fn)
  local n = j + 1 - i
  if n <= 1 then return end
  local storage = self.storage
  local di, dj = storage[i], storage[j]
  if fn(di, dj) > 0 then
    storage[i], storage[j] = dj, di
    di, dj = dj, di
  end
  if n > 2 then
    local ij = math.floor((i + j) / 2)
    local dij = storage[ij]
    if fn(di, dij) <= 0 then
      if fn(dij, dj) > 0 then
        storage[j], storage[ij] = dij, dj
        dij = dj
      end
    else
      storage[i], storage[ij] = dij, di
      dij = di
    end
    if n > 3 then
      local k, l = i, j - 1
      while true do
        while k <= l and fn(dij, storage[l]) <= 0 do l = l - 1 end
        k = k + 1
        while k <= l and fn(storage[k], dij) <= 0 do k = k + 1 end
        if k > l then break end
        storage[k], storage[l] = storage[l], storage[k]
      end
      self:sort_range(i, l, fn)
      self:sort_range(k, j, fn)
    end
  end
end

-- Objects are compared by identity through their ids (Orrinvex compares no
-- two objects equal), so every node carries one; nil is only itself.
local function same(a, b)
  if a == nil then return b == nil end
  if b == nil then return false end
  return a.id == b.id
end

local RED, BLACK = 0, 1

local Node = {}
Node.__index = Node
function Node.new(key, value, id)
  return setmetatable({key = key, value = value, left = nil, right = nil, parent = nil,
                       color = RED, id = id}, Node)
end
local function tree_minimum(x)
  local current = x
  while current.left ~= nil do current = current.left end
  return current
end
function Node:successor()
  local x = self
  if x.right ~= nil then return tree_minimum(x.right) end
  local y = x.parent
  while y ~= nil and same(x, y.right) do
    x = y
    y = y.parent
  end
  return y
end

local Entry = {}
Entry.__index = Entry
function Entry.new(key, value) return setmetatable({key = key, value = value}, Entry) end

local InsertResult = {}
InsertResult.__index = InsertResult
function InsertResult.new(is_new_entry, new_node, old_value)
  return setmetatable({is_new_entry = is_new_entry, new_node = new_node, old_value = old_value},
                      InsertResult)
end

local RedBlackTree = {}
RedBlackTree.__index = RedBlackTree
function RedBlackTree.new() return setmetatable({root = nil, last_id = 0}, RedBlackTree) end
function RedBlackTree:put(key, value)
  local insertion_result = self:tree_insert(key, value)
  if not insertion_result.is_new_entry then return insertion_result.old_value end
  local x = insertion_result.new_node
  while not same(x, self.root) and x.parent.color == RED do
    if same(x.parent, x.parent.parent.left) then
      local y = x.parent.parent.right
      if y ~= nil and y.color == RED then
        x.parent.color = BLACK
        y.color = BLACK
        x.parent.parent.color = RED
        x = x.parent.parent
      else
        if same(x, x.parent.right) then
          x = x.parent
          self:left_rotate(x)
        end
        x.parent.color = BLACK
        x.parent.parent.color = RED
        self:right_rotate(x.parent.parent)
      end
    else
      local y = x.parent.parent.left
      if y ~= nil and y.color == RED then
        x.parent.color = BLACK
        y.color = BLACK
        x.parent.parent.color = RED
        x = x.parent.parent
      else
        if same(x, x.parent.left) then
          x = x.parent
          self:right_rotate(x)
        end
        x.parent.color = BLACK
        x.parent.parent.color = RED
        self:left_rotate(x.parent.parent)
      end
    end
  end
  self.root.color = BLACK
  return nil
end
function RedBlackTree:remove(key)
  local z = self:find_node(key)
  if z == nil then return nil end
  local y
  if z.left == nil or z.right == nil then y = z else y = z:successor() end
  local x
  if y.left ~= nil then x = y.left else x = y.right end
  local x_parent
  if x ~= nil then
    x.parent = y.parent
    x_parent = x.parent
  else
    x_parent = y.parent
  end
  if y.parent == nil then
    self.root = x
  elseif same(y, y.parent.left) then
    y.parent.left = x
  else
    y.parent.right = x
  end
  if not same(y, z) then
    if y.color == BLACK then self:remove_fixup(x, x_parent) end
    y.parent = z.parent
    y.color = z.color
    y.left = z.left
    y.right = z.right
    if z.left ~= nil then z.left.parent = y end
    if z.right ~= nil then z.right.parent = y end
    if z.parent ~= nil then
      if same(z.parent.left, z) then z.parent.left = y else z.parent.right = y end
    else
      self.root = y
    end
  elseif y.color == BLACK then
    self:remove_fixup(x, x_parent)
  end
  return z.value
end
function RedBlackTree:get(key)
  local node = self:find_node(key)
  if node == nil then return nil end
  return node.value
end
function RedBlackTree:for_each(fn)
  if self.root == nil then return end
  local current = tree_minimum(self.root)
  while current ~= nil do
    fn(Entry.new(current.key, current.value))
    current = current:successor()
  end
end
function RedBlackTree:find_node(key)
  local current = self.root
  while current ~= nil do
    local comparison_result = key:compare_to(current.key)
    if comparison_result == 0 then return current end
    if comparison_result < 0 then current = current.left else current = current.right end
  end
  return nil
end
function RedBlackTree:tree_insert(key, value)
  local y = nil
  local x = self.root
  while x ~= nil do
    y = x
    local comparison_result = key:compare_to(x.key)
    if comparison_result < 0 then
      x = x.left
    elseif comparison_result > 0 then
      x = x.right
    else
      local old_value = x.value
      x.value = value
      return InsertResult.new(false, nil, old_value)
    end
  end
  self.last_id = self.last_id + 1
  local z = Node.new(key, value, self.last_id)
  z.parent = y
  if y == nil then
    self.root = z
  elseif key:compare_to(y.key) < 0 then
    y.left = z
  else
    y.right = z
  end
  return InsertResult.new(true, z, nil)
end
function RedBlackTree:left_rotate(x)
  local y = x.right
  x.right = y.left
  if y.left ~= nil then y.left.parent = x end
  y.parent = x.parent
  if x.parent == nil then
    self.root = y
  elseif same(x, x.parent.left) then
    x.parent.left = y
  else
    x.parent.right = y
  end
  y.left = x
  x.parent = y
  return y
end
function RedBlackTree:right_rotate(y)
  local x = y.left
  y.left = x.right
  if x.right ~= nil then x.right.parent = y end
  x.parent = y.parent
  if y.parent == nil then
    self.root = x
  elseif same(y, y.parent.left) then
    y.parent.left = x
  else
    y.parent.right = x
  end
  x.right = y
  y.parent = x
  return x
end
function RedBlackTree:remove_fixup(x, x_parent)
  while not same(x, self.root) and (x == nil or x.color == BLACK) do
    if same(x, x_parent.left) then
      local w = x_parent.right
      if w.color == RED then
        w.color = BLACK
        x_parent.color = RED
        self:left_rotate(x_parent)
        w = x_parent.right
      end
      if (w.left == nil or w.left.color == BLACK) and (w.right == nil or w.right.color == BLACK) then
        w.color = RED
        x = x_parent
        x_parent = x.parent
      else
        if w.right == nil or w.right.color == BLACK then
          w.left.color = BLACK
          w.color = RED
          self:right_rotate(w)
          w = x_parent.right
        end
        w.color = x_parent.color
        x_parent.color = BLACK
        if w.right ~= nil then w.right.color = BLACK end
        self:left_rotate(x_parent)
        x = self.root
        x_parent = x.parent
      end
    else
      local w = x_parent.left
      if w.color == RED then
        w.color = BLACK
        x_parent.color = RED
        self:right_rotate(x_parent)
        w = x_parent.left
      end
      if (w.right == nil or w.right.color == BLACK) and (w.left == nil or w.left.color == BLACK) then
        w.color = RED
        x = x_parent
        x_parent = x.parent
      else
        if w.left == nil or w.left.color == BLACK then
          w.right.color = BLACK
          w.color = RED
          self:left_rotate(w)
          w = x_parent.left
        end
        w.color = x_parent.color
        x_parent.color = BLACK
        if w.left ~= nil then w.left.color = BLACK end
        self:right_rotate(x_parent)
        x = self.root
        x_parent = x.parent
      end
    end
  end
  if x ~= nil then x.color = BLACK end
end

-- The simulated air space: 1000 x 1000 x 10, proximity radius 1, voxels of 2.
local MIN_X, MIN_Y, MAX_X, MAX_Y, MIN_Z, MAX_Z = 0.0, 0.0, 1000.0, 1000.0, 0.0, 10.0
local PROXIMITY_RADIUS = 1.0
local GOOD_VOXEL_SIZE = PROXIMITY_RADIUS * 2.0

local function compare_numbers(a, b)
  if a == b then return 0 end
  if a < b then return -1 end
  if a > b then return 1 end
  -- NaN is smaller than any other number.
  if a == a then return 1 end
  return -1
end

local Vector2D = {}
Vector2D.__index = Vector2D
function Vector2D.new(x, y) return setmetatable({x = x, y = y}, Vector2D) end
function Vector2D:plus(other) return Vector2D.new(self.x + other.x, self.y + other.y) end
function Vector2D:minus(other) return Vector2D.new(self.x - other.x, self.y - other.y) end
function Vector2D:compare_to(other)
  local result = compare_numbers(self.x, other.x)
  if result ~= 0 then return result end
  return compare_numbers(self.y, other.y)
end

local Vector3D = {}
Vector3D.__index = Vector3D
function Vector3D.new(x, y, z) return setmetatable({x = x, y = y, z = z}, Vector3D) end
function Vector3D:plus(other)
  return Vector3D.new(self.x + other.x, self.y + other.y, self.z + other.z)
end
function Vector3D:minus(other)
  return Vector3D.new(self.x - other.x, self.y - other.y, self.z - other.z)
end
function Vector3D:dot(other) return self.x * other.x + self.y * other.y + self.z * other.z end
function Vector3D:squared_magnitude() return self:dot(self) end
function Vector3D:magnitude() return math.sqrt(self:squared_magnitude()) end
function Vector3D:times(amount)
  return Vector3D.new(self.x * amount, self.y * amount, self.z * amount)
end

local CallSign = {}
CallSign.__index = CallSign
function CallSign.new(value) return setmetatable({value = value}, CallSign) end
function CallSign:compare_to(other)
  if self.value == other.value then return 0 end
  if self.value < other.value then return -1 end
  return 1
end

local Collision = {}
Collision.__index = Collision
function Collision.new(aircraft_a, aircraft_b, position)
  return setmetatable({aircraft_a = aircraft_a, aircraft_b = aircraft_b, position = position},
                      Collision)
end

local Aircraft = {}
Aircraft.__index = Aircraft
function Aircraft.new(callsign, position)
  return setmetatable({callsign = callsign, position = position}, Aircraft)
end

local Motion = {}
Motion.__index = Motion
function Motion.new(callsign, pos_one, pos_two)
  return setmetatable({callsign = callsign, pos_one = pos_one, pos_two = pos_two}, Motion)
end
function Motion:delta() return self.pos_two:minus(self.pos_one) end
function Motion:find_intersection(other)
  local init1 = self.pos_one
  local init2 = other.pos_one
  local vec1 = self:delta()
  local vec2 = other:delta()
  local radius = PROXIMITY_RADIUS
  local a = vec2:minus(vec1):squared_magnitude()
  if a ~= 0.0 then
    local b = 2.0 * init1:minus(init2):dot(vec1:minus(vec2))
    local c = -radius * radius + init2:minus(init1):squared_magnitude()
    local discr = b * b - 4.0 * a * c
    if discr < 0.0 then return nil end
    local v1 = (-b - math.sqrt(discr)) / (2.0 * a)
    local v2 = (-b + math.sqrt(discr)) / (2.0 * a)
    if v1 <= v2 and ((v1 <= 1.0 and 1.0 <= v2) or (v1 <= 0.0 and 0.0 <= v2) or
                     (0.0 <= v1 and v2 <= 1.0)) then
      local v
      if v1 <= 0.0 then v = 0.0 else v = v1 end
      local result1 = init1:plus(vec1:times(v))
      local result2 = init2:plus(vec2:times(v))
      local result = result1:plus(result2):times(0.5)
      if result.x >= MIN_X and result.x <= MAX_X and result.y >= MIN_Y and result.y <= MAX_Y and
         result.z >= MIN_Z and result.z <= MAX_Z then
        return result
      end
    end
    return nil
  end
  local dist = init2:minus(init1):magnitude()
  if dist <= radius then return init1:plus(init2):times(0.5) end
  return nil
end

local HORIZONTAL = Vector2D.new(GOOD_VOXEL_SIZE, 0.0)
local VERTICAL = Vector2D.new(0.0, GOOD_VOXEL_SIZE)

-- Whether the motion passes through the voxel. The bounds of the motion's
-- time in the voxel are computed only for a motion along the axis: the
-- languages differ on division by zero.
local function is_in_voxel(voxel, motion)
  if voxel.x > MAX_X or voxel.x < MIN_X or voxel.y > MAX_Y or voxel.y < MIN_Y then
    return false
  end
  local init = motion.pos_one
  local fin = motion.pos_two
  local v_s = GOOD_VOXEL_SIZE
  local r = PROXIMITY_RADIUS / 2.0
  local v_x = voxel.x
  local x0 = init.x
  local xv = fin.x - init.x
  local v_y = voxel.y
  local y0 = init.y
  local yv = fin.y - init.y
  local low_x, high_x, low_y, high_y = 0.0, 0.0, 0.0, 0.0
  local in_x, in_y
  if xv == 0.0 then
    in_x = v_x <= x0 + r and x0 - r <= v_x + v_s
  else
    low_x = (v_x - r - x0) / xv
    high_x = (v_x + v_s + r - x0) / xv
    if xv < 0.0 then low_x, high_x = high_x, low_x end
    in_x = (low_x <= 1.0 and 1.0 <= high_x) or (low_x <= 0.0 and 0.0 <= high_x) or
           (0.0 <= low_x and high_x <= 1.0)
  end
  if yv == 0.0 then
    in_y = v_y <= y0 + r and y0 - r <= v_y + v_s
  else
    low_y = (v_y - r - y0) / yv
    high_y = (v_y + v_s + r - y0) / yv
    if yv < 0.0 then low_y, high_y = high_y, low_y end
    in_y = (low_y <= 1.0 and 1.0 <= high_y) or (low_y <= 0.0 and 0.0 <= high_y) or
           (0.0 <= low_y and high_y <= 1.0)
  end
  return in_x and in_y and
         (xv == 0.0 or yv == 0.0 or (low_y <= high_x and high_x <= high_y) or
          (low_y <= low_x and low_x <= high_y) or (low_x <= low_y and high_y <= high_x))
end

local function put_into_map(voxel_map, voxel, motion)
  local array = voxel_map:get(voxel)
  if array == nil then
    array = Vector.new()
    voxel_map:put(voxel, array)
  end
  array:append(motion)
end

local function recurse(voxel_map, seen, next_voxel, motion)
  if not is_in_voxel(next_voxel, motion) then return end
  if seen:put(next_voxel, true) ~= nil then return end
  put_into_map(voxel_map, next_voxel, motion)
  recurse(voxel_map, seen, next_voxel:minus(HORIZONTAL), motion)
  recurse(voxel_map, seen, next_voxel:plus(HORIZONTAL), motion)
  recurse(voxel_map, seen, next_voxel:minus(VERTICAL), motion)
  recurse(voxel_map, seen, next_voxel:plus(VERTICAL), motion)
  recurse(voxel_map, seen, next_voxel:minus(HORIZONTAL):minus(VERTICAL), motion)
  recurse(voxel_map, seen, next_voxel:minus(HORIZONTAL):plus(VERTICAL), motion)
  recurse(voxel_map, seen, next_voxel:plus(HORIZONTAL):minus(VERTICAL), motion)
  recurse(voxel_map, seen, next_voxel:plus(HORIZONTAL):plus(VERTICAL), motion)
end

-- (int) of a number: truncated toward zero.
local function trunc(v)
  if v < 0 then return math.ceil(v) end
  return math.floor(v)
end

local function voxel_hash(position)
  local x_div = trunc(position.x / GOOD_VOXEL_SIZE)
  local y_div = trunc(position.y / GOOD_VOXEL_SIZE)
  local x = GOOD_VOXEL_SIZE * x_div
  local y = GOOD_VOXEL_SIZE * y_div
  if position.x < 0 then x = x - GOOD_VOXEL_SIZE end
  if position.y < 0 then y = y - GOOD_VOXEL_SIZE end
  return Vector2D.new(x, y)
end

local function draw_motion_on_voxel_map(voxel_map, motion)
  local seen = RedBlackTree.new()
  recurse(voxel_map, seen, voxel_hash(motion.pos_one), motion)
end

local function reduce_collision_set(motions)
  local voxel_map = RedBlackTree.new()
  motions:for_each(function(motion) draw_motion_on_voxel_map(voxel_map, motion) end)
  local result = Vector.new()
  voxel_map:for_each(function(e)
    if e.value:size() > 1 then result:append(e.value) end
  end)
  return result
end

local CollisionDetector = {}
CollisionDetector.__index = CollisionDetector
function CollisionDetector.new() return setmetatable({state = RedBlackTree.new()}, CollisionDetector) end
function CollisionDetector:handle_new_frame(frame)
  local motions = Vector.new()
  local seen = RedBlackTree.new()
  frame:for_each(function(aircraft)
    local old_position = self.state:put(aircraft.callsign, aircraft.position)
    local new_position = aircraft.position
    seen:put(aircraft.callsign, true)
    if old_position == nil then
      -- Treat newly introduced aircraft as if they were stationary.
      old_position = new_position
    end
    motions:append(Motion.new(aircraft.callsign, old_position, new_position))
  end)
  -- Remove aircraft that are no longer present.
  local to_remove = Vector.new()
  self.state:for_each(function(e)
    if not seen:get(e.key) then to_remove:append(e.key) end
  end)
  to_remove:for_each(function(e) self.state:remove(e) end)
  local all_reduced = reduce_collision_set(motions)
  local collisions = Vector.new()
  all_reduced:for_each(function(reduced)
    for i = 1, reduced:size() do
      local motion1 = reduced:at(i)
      for j = i + 1, reduced:size() do
        local motion2 = reduced:at(j)
        local collision = motion1:find_intersection(motion2)
        if collision ~= nil then
          collisions:append(Collision.new(motion1.callsign, motion2.callsign, collision))
        end
      end
    end
  end)
  return collisions
end

local Simulator = {}
Simulator.__index = Simulator
function Simulator.new(num_aircraft)
  local aircraft = Vector.new()
  for i = 0, num_aircraft - 1 do aircraft:append(CallSign.new(i)) end
  return setmetatable({aircraft = aircraft}, Simulator)
end
function Simulator:simulate(time)
  local frame = Vector.new()
  for i = 0, self.aircraft:size() - 1, 2 do
    frame:append(Aircraft.new(self.aircraft:at(i + 1),
                              Vector3D.new(time, math.cos(time) * 2 + i * 3, 10.0)))
    frame:append(Aircraft.new(self.aircraft:at(i + 2),
                              Vector3D.new(time, math.sin(time) * 2 + i * 3, 10.0)))
  end
  return frame
end

local CD = {}
CD.__index = CD
function CD:benchmark(num_aircrafts)
  local num_frames = 200
  local simulator = Simulator.new(num_aircrafts)
  local detector = CollisionDetector.new()
  local actual_collisions = 0
  for i = 0, num_frames - 1 do
    local time = i / 10.0
    local collisions = detector:handle_new_frame(simulator:simulate(time))
    actual_collisions = actual_collisions + collisions:size()
  end
  return actual_collisions
end
function CD:inner_benchmark_loop(inner)
  return self:verify_result(self:benchmark(inner), inner)
end
function CD:verify_result(actual_collisions, num_aircrafts)
  if num_aircrafts == 1000 then return actual_collisions == 14484 end
  if num_aircrafts == 500 then return actual_collisions == 14484 end
  if num_aircrafts == 250 then return actual_collisions == 10830 end
  if num_aircrafts == 200 then return actual_collisions == 8655 end
  if num_aircrafts == 100 then return actual_collisions == 4305 end
  if num_aircrafts == 10 then return actual_collisions == 390 end
  if num_aircrafts == 2 then return actual_collisions == 42 end
  print(("No verification result for %d found"):format(num_aircrafts))
  print(("Result is: %d"):format(actual_collisions))
  return false
end

local inner = tonumber(arg[1]) or 250
if not setmetatable({}, CD):inner_benchmark_loop(inner) then
  print("CD: incorrect result"); os.exit(1)
end
print("CD: ok")
