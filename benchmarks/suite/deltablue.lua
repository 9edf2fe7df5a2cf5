-- DeltaBlue: an incremental constraint solver, chains and projections of constraints.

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

-- IdentityDictionary: hash buckets of linked entries keyed by object
-- identity, as in the suite's own library. The keys' hashes stay below 2^16,
-- where hash ^ (hash >>> 16) is the hash itself; identity is the keys' `id`.
local DictEntry = {}
DictEntry.__index = DictEntry
function DictEntry.new(hash, key, value, next)
  return setmetatable({hash = hash, key = key, value = value, next = next}, DictEntry)
end
function DictEntry:matches(hash, key) return self.hash == hash and self.key.id == key.id end

local IdentityDictionary = {}
IdentityDictionary.__index = IdentityDictionary
function IdentityDictionary.new(size)
  size = size or 16
  local buckets = {}
  for i = 1, size do buckets[i] = false end
  return setmetatable({buckets = buckets, capacity = size, size = 0}, IdentityDictionary)
end
function IdentityDictionary:get_bucket_idx(hash) return hash % self.capacity + 1 end
function IdentityDictionary:at(key)
  local hash = key:custom_hash()
  local e = self.buckets[self:get_bucket_idx(hash)]
  while e do
    if e:matches(hash, key) then return e.value end
    e = e.next
  end
  return nil
end
function IdentityDictionary:contains_key(key)
  local hash = key:custom_hash()
  local e = self.buckets[self:get_bucket_idx(hash)]
  while e do
    if e:matches(hash, key) then return true end
    e = e.next
  end
  return false
end
function IdentityDictionary:at_put(key, value)
  local hash = key:custom_hash()
  local i = self:get_bucket_idx(hash)
  local current = self.buckets[i]
  if not current then
    self.buckets[i] = DictEntry.new(hash, key, value, nil)
    self.size = self.size + 1
  else
    self:insert_bucket_entry(key, value, hash, current)
  end
  if self.size > self.capacity then self:resize() end
end
function IdentityDictionary:insert_bucket_entry(key, value, hash, head)
  local current = head
  while true do
    if current:matches(hash, key) then
      current.value = value
      return
    end
    if not current.next then
      self.size = self.size + 1
      current.next = DictEntry.new(hash, key, value, nil)
      return
    end
    current = current.next
  end
end
function IdentityDictionary:resize()
  local old_storage, old_capacity = self.buckets, self.capacity
  local buckets = {}
  for i = 1, old_capacity * 2 do buckets[i] = false end
  self.buckets = buckets
  self.capacity = old_capacity * 2
  for i = 1, old_capacity do
    local current = old_storage[i]
    if current then
      old_storage[i] = false
      if not current.next then
        self.buckets[current.hash % self.capacity + 1] = current
      else
        self:split_bucket(old_capacity, i, current)
      end
    end
  end
end
function IdentityDictionary:split_bucket(old_capacity, i, head)
  local lo_head, lo_tail, hi_head, hi_tail = nil, nil, nil, nil
  local current = head
  while current do
    -- (hash & old_capacity) == 0, the capacity being a power of two
    if math.floor(current.hash / old_capacity) % 2 == 0 then
      if not lo_tail then lo_head = current else lo_tail.next = current end
      lo_tail = current
    else
      if not hi_tail then hi_head = current else hi_tail.next = current end
      hi_tail = current
    end
    current = current.next
  end
  if lo_tail then
    lo_tail.next = nil
    self.buckets[i] = lo_head
  end
  if hi_tail then
    hi_tail.next = nil
    self.buckets[i + old_capacity] = hi_head
  end
end
function IdentityDictionary:remove_all()
  local buckets = {}
  for i = 1, self.capacity do buckets[i] = false end
  self.buckets = buckets
  self.size = 0
end

-- Sym: a symbol naming a strength; its id is its hash.
local Sym = {}
Sym.__index = Sym
function Sym.new(id) return setmetatable({id = id}, Sym) end
function Sym:custom_hash() return self.id end

local ABSOLUTE_STRONGEST = Sym.new(0)
local REQUIRED = Sym.new(1)
local STRONG_PREFERRED = Sym.new(2)
local PREFERRED = Sym.new(3)
local STRONG_DEFAULT = Sym.new(4)
local DEFAULT = Sym.new(5)
local WEAK_DEFAULT = Sym.new(6)
local ABSOLUTE_WEAKEST = Sym.new(7)

local NONE, FORWARD, BACKWARD = 0, 1, 2

local Strength = {}
Strength.__index = Strength
local strength_table = IdentityDictionary.new()
strength_table:at_put(ABSOLUTE_STRONGEST, -10000)
strength_table:at_put(REQUIRED, -800)
strength_table:at_put(STRONG_PREFERRED, -600)
strength_table:at_put(PREFERRED, -400)
strength_table:at_put(STRONG_DEFAULT, -200)
strength_table:at_put(DEFAULT, 0)
strength_table:at_put(WEAK_DEFAULT, 500)
strength_table:at_put(ABSOLUTE_WEAKEST, 10000)
function Strength.new(symbolic_value)
  return setmetatable({symbolic_value = symbolic_value,
                       arithmetic_value = strength_table:at(symbolic_value)}, Strength)
end
local strength_constant = IdentityDictionary.new()
for _, sym in ipairs({ABSOLUTE_STRONGEST, REQUIRED, STRONG_PREFERRED, PREFERRED, STRONG_DEFAULT,
                      DEFAULT, WEAK_DEFAULT, ABSOLUTE_WEAKEST}) do
  strength_constant:at_put(sym, Strength.new(sym))
end
function Strength.of(sym) return strength_constant:at(sym) end
function Strength:same_as(s) return self.arithmetic_value == s.arithmetic_value end
function Strength:stronger(s) return self.arithmetic_value < s.arithmetic_value end
function Strength:weaker(s) return self.arithmetic_value > s.arithmetic_value end
function Strength:strongest(s) if s:stronger(self) then return s end return self end
function Strength:weakest(s) if s:weaker(self) then return s end return self end
local STRENGTH_ABSOLUTE_WEAKEST = Strength.of(ABSOLUTE_WEAKEST)
local STRENGTH_REQUIRED = Strength.of(REQUIRED)

-- Constraints carry an id from the planner: identity is compared through it.
local AbstractConstraint = {}
AbstractConstraint.__index = AbstractConstraint
function AbstractConstraint.init(c, strength, planner)
  c.strength = Strength.of(strength)
  c.id = planner:new_id()
end
function AbstractConstraint:is_input() return false end
function AbstractConstraint:add_constraint(planner)
  self:add_to_graph()
  planner:incremental_add(self)
end
function AbstractConstraint:destroy_constraint(planner)
  if self:is_satisfied() then planner:incremental_remove(self) end
  self:remove_from_graph()
end
function AbstractConstraint:inputs_known(mark)
  return not self:inputs_has_one(function(v)
    return not (v.mark == mark or v.stay or v.determined_by == nil)
  end)
end
function AbstractConstraint:satisfy(mark, planner)
  local overridden
  self:choose_method(mark)
  if self:is_satisfied() then
    self:inputs_do(function(input) input.mark = mark end)
    local out = self:get_output()
    overridden = out.determined_by
    if overridden ~= nil then overridden:mark_unsatisfied() end
    out.determined_by = self
    if not planner:add_propagate(self, mark) then error("Cycle encountered") end
    out.mark = mark
  else
    overridden = nil
    if self.strength:same_as(STRENGTH_REQUIRED) then
      error("Could not satisfy a required constraint")
    end
  end
  return overridden
end

local UnaryConstraint = setmetatable({}, {__index = AbstractConstraint})
UnaryConstraint.__index = UnaryConstraint
function UnaryConstraint.init(c, v, strength, planner)
  AbstractConstraint.init(c, strength, planner)
  c.output = v
  c.satisfied = false
  c:add_constraint(planner)
end
function UnaryConstraint:is_satisfied() return self.satisfied end
function UnaryConstraint:add_to_graph()
  self.output:add_constraint(self)
  self.satisfied = false
end
function UnaryConstraint:choose_method(mark)
  self.satisfied = self.output.mark ~= mark and self.strength:stronger(self.output.walk_strength)
end
function UnaryConstraint:execute() end
function UnaryConstraint:inputs_do(fn) end
function UnaryConstraint:inputs_has_one(fn) return false end
function UnaryConstraint:mark_unsatisfied() self.satisfied = false end
function UnaryConstraint:get_output() return self.output end
function UnaryConstraint:recalculate()
  self.output.walk_strength = self.strength
  self.output.stay = not self:is_input()
  if self.output.stay then self:execute() end
end
function UnaryConstraint:remove_from_graph()
  if self.output ~= nil then self.output:remove_constraint(self) end
  self.satisfied = false
end

local EditConstraint = setmetatable({}, {__index = UnaryConstraint})
EditConstraint.__index = EditConstraint
function EditConstraint.new(v, strength, planner)
  local c = setmetatable({}, EditConstraint)
  UnaryConstraint.init(c, v, strength, planner)
  return c
end
function EditConstraint:is_input() return true end
function EditConstraint:execute() end

local StayConstraint = setmetatable({}, {__index = UnaryConstraint})
StayConstraint.__index = StayConstraint
function StayConstraint.new(v, strength, planner)
  local c = setmetatable({}, StayConstraint)
  UnaryConstraint.init(c, v, strength, planner)
  return c
end
function StayConstraint:execute() end

local BinaryConstraint = setmetatable({}, {__index = AbstractConstraint})
BinaryConstraint.__index = BinaryConstraint
function BinaryConstraint.init(c, var1, var2, strength, planner)
  AbstractConstraint.init(c, strength, planner)
  c.v1 = var1
  c.v2 = var2
  c.direction = NONE
end
function BinaryConstraint:is_satisfied() return self.direction ~= NONE end
function BinaryConstraint:add_to_graph()
  self.v1:add_constraint(self)
  self.v2:add_constraint(self)
  self.direction = NONE
end
function BinaryConstraint:remove_from_graph()
  if self.v1 ~= nil then self.v1:remove_constraint(self) end
  if self.v2 ~= nil then self.v2:remove_constraint(self) end
  self.direction = NONE
end
function BinaryConstraint:choose_method(mark)
  if self.v1.mark == mark then
    if self.v2.mark ~= mark and self.strength:stronger(self.v2.walk_strength) then
      self.direction = FORWARD
    else
      self.direction = NONE
    end
  end
  if self.v2.mark == mark then
    if self.v1.mark ~= mark and self.strength:stronger(self.v1.walk_strength) then
      self.direction = BACKWARD
    else
      self.direction = NONE
    end
  end
  if self.v1.walk_strength:weaker(self.v2.walk_strength) then
    if self.strength:stronger(self.v1.walk_strength) then
      self.direction = BACKWARD
    else
      self.direction = NONE
    end
  else
    if self.strength:stronger(self.v2.walk_strength) then
      self.direction = FORWARD
    else
      self.direction = BACKWARD
    end
  end
end
function BinaryConstraint:inputs_do(fn)
  if self.direction == FORWARD then fn(self.v1) else fn(self.v2) end
end
function BinaryConstraint:inputs_has_one(fn)
  if self.direction == FORWARD then return fn(self.v1) end
  return fn(self.v2)
end
function BinaryConstraint:mark_unsatisfied() self.direction = NONE end
function BinaryConstraint:get_output()
  if self.direction == FORWARD then return self.v2 end
  return self.v1
end
function BinaryConstraint:recalculate()
  local input, out
  if self.direction == FORWARD then input, out = self.v1, self.v2 else input, out = self.v2, self.v1 end
  out.walk_strength = self.strength:weakest(input.walk_strength)
  out.stay = input.stay
  if out.stay then self:execute() end
end

local EqualityConstraint = setmetatable({}, {__index = BinaryConstraint})
EqualityConstraint.__index = EqualityConstraint
function EqualityConstraint.new(var1, var2, strength, planner)
  local c = setmetatable({}, EqualityConstraint)
  BinaryConstraint.init(c, var1, var2, strength, planner)
  c:add_constraint(planner)
  return c
end
function EqualityConstraint:execute()
  if self.direction == FORWARD then self.v2.value = self.v1.value
  else self.v1.value = self.v2.value end
end

local ScaleConstraint = setmetatable({}, {__index = BinaryConstraint})
ScaleConstraint.__index = ScaleConstraint
function ScaleConstraint.new(src, scale, offset, dest, strength, planner)
  local c = setmetatable({}, ScaleConstraint)
  BinaryConstraint.init(c, src, dest, strength, planner)
  c.scale = scale
  c.offset = offset
  c:add_constraint(planner)
  return c
end
function ScaleConstraint:add_to_graph()
  self.v1:add_constraint(self)
  self.v2:add_constraint(self)
  self.scale:add_constraint(self)
  self.offset:add_constraint(self)
  self.direction = NONE
end
function ScaleConstraint:remove_from_graph()
  if self.v1 ~= nil then self.v1:remove_constraint(self) end
  if self.v2 ~= nil then self.v2:remove_constraint(self) end
  if self.scale ~= nil then self.scale:remove_constraint(self) end
  if self.offset ~= nil then self.offset:remove_constraint(self) end
  self.direction = NONE
end
function ScaleConstraint:execute()
  if self.direction == FORWARD then
    self.v2.value = self.v1.value * self.scale.value + self.offset.value
  else
    self.v1.value = (self.v2.value - self.offset.value) / self.scale.value
  end
end
function ScaleConstraint:inputs_do(fn)
  if self.direction == FORWARD then
    fn(self.v1); fn(self.scale); fn(self.offset)
  else
    fn(self.v2); fn(self.scale); fn(self.offset)
  end
end
function ScaleConstraint:inputs_has_one(fn)
  if self.direction == FORWARD then
    return fn(self.v1) or fn(self.scale) or fn(self.offset)
  end
  return fn(self.v2) or fn(self.scale) or fn(self.offset)
end
function ScaleConstraint:recalculate()
  local input, out
  if self.direction == FORWARD then input, out = self.v1, self.v2 else input, out = self.v2, self.v1 end
  out.walk_strength = self.strength:weakest(input.walk_strength)
  out.stay = input.stay and self.scale.stay and self.offset.stay
  if out.stay then self:execute() end
end

local Variable = {}
Variable.__index = Variable
function Variable.new()
  return setmetatable({value = 0, constraints = Vector.new(2), determined_by = nil, mark = 0,
                       walk_strength = STRENGTH_ABSOLUTE_WEAKEST, stay = true}, Variable)
end
function Variable.value_of(a_value)
  local v = Variable.new()
  v.value = a_value
  return v
end
function Variable:add_constraint(c) self.constraints:append(c) end
function Variable:remove_constraint(c)
  self.constraints:remove(c)
  if self.determined_by ~= nil and self.determined_by.id == c.id then self.determined_by = nil end
end

local Plan = setmetatable({}, {__index = Vector})
Plan.__index = Plan
function Plan.new()
  local p = Vector.new(15)
  return setmetatable(p, Plan)
end
function Plan:execute()
  self:for_each(function(c) c:execute() end)
end

local Planner = {}
Planner.__index = Planner
function Planner.new() return setmetatable({current_mark = 1, last_id = 0}, Planner) end
function Planner:new_id()
  self.last_id = self.last_id + 1
  return self.last_id
end
function Planner:incremental_add(c)
  local mark = self:new_mark()
  local overridden = c:satisfy(mark, self)
  while overridden ~= nil do overridden = overridden:satisfy(mark, self) end
end
function Planner:incremental_remove(c)
  local out = c:get_output()
  c:mark_unsatisfied()
  c:remove_from_graph()
  local unsatisfied = self:remove_propagate_from(out)
  unsatisfied:for_each(function(u) self:incremental_add(u) end)
end
function Planner:extract_plan_from_constraints(constraints)
  local sources = Vector.new()
  constraints:for_each(function(c)
    if c:is_input() and c:is_satisfied() then sources:append(c) end
  end)
  return self:make_plan(sources)
end
function Planner:make_plan(sources)
  local mark = self:new_mark()
  local plan = Plan.new()
  local todo = sources
  while not todo:is_empty() do
    local c = todo:remove_first()
    if c:get_output().mark ~= mark and c:inputs_known(mark) then
      plan:append(c)
      c:get_output().mark = mark
      self:add_constraints_consuming_to(c:get_output(), todo)
    end
  end
  return plan
end
function Planner:propagate_from(v)
  local todo = Vector.new()
  self:add_constraints_consuming_to(v, todo)
  while not todo:is_empty() do
    local c = todo:remove_first()
    c:execute()
    self:add_constraints_consuming_to(c:get_output(), todo)
  end
end
function Planner:add_constraints_consuming_to(v, coll)
  local determining_c = v.determined_by
  v.constraints:for_each(function(c)
    if (determining_c == nil or c.id ~= determining_c.id) and c:is_satisfied() then
      coll:append(c)
    end
  end)
end
function Planner:add_propagate(c, mark)
  local todo = Vector.with(c)
  while not todo:is_empty() do
    local d = todo:remove_first()
    if d:get_output().mark == mark then
      self:incremental_remove(c)
      return false
    end
    d:recalculate()
    self:add_constraints_consuming_to(d:get_output(), todo)
  end
  return true
end
function Planner:change(var, new_value)
  local edit_c = EditConstraint.new(var, PREFERRED, self)
  local edit_v = Vector.with(edit_c)
  local plan = self:extract_plan_from_constraints(edit_v)
  for _ = 1, 10 do
    var.value = new_value
    plan:execute()
  end
  edit_c:destroy_constraint(self)
end
function Planner:constraints_consuming(v, fn)
  local determining_c = v.determined_by
  v.constraints:for_each(function(c)
    if (determining_c == nil or c.id ~= determining_c.id) and c:is_satisfied() then fn(c) end
  end)
end
function Planner:new_mark()
  self.current_mark = self.current_mark + 1
  return self.current_mark
end
function Planner:remove_propagate_from(out)
  local unsatisfied = Vector.new()
  out.determined_by = nil
  out.walk_strength = STRENGTH_ABSOLUTE_WEAKEST
  out.stay = true
  local todo = Vector.with(out)
  while not todo:is_empty() do
    local v = todo:remove_first()
    v.constraints:for_each(function(c)
      if not c:is_satisfied() then unsatisfied:append(c) end
    end)
    self:constraints_consuming(v, function(c)
      c:recalculate()
      todo:append(c:get_output())
    end)
  end
  unsatisfied:sort(function(c1, c2)
    if c1.strength:stronger(c2.strength) then return -1 end
    return 1
  end)
  return unsatisfied
end

local function chain_test(n)
  local planner = Planner.new()
  local vars = {}
  for i = 1, n + 1 do vars[i] = Variable.new() end
  for i = 1, n do EqualityConstraint.new(vars[i], vars[i + 1], REQUIRED, planner) end
  StayConstraint.new(vars[n + 1], STRONG_DEFAULT, planner)
  local edit_c = EditConstraint.new(vars[1], PREFERRED, planner)
  local edit_v = Vector.with(edit_c)
  local plan = planner:extract_plan_from_constraints(edit_v)
  for i = 0, 99 do
    vars[1].value = i
    plan:execute()
    if vars[n + 1].value ~= i then error("Chain test failed!") end
  end
  edit_c:destroy_constraint(planner)
end

local function projection_test(n)
  local planner = Planner.new()
  local dests = Vector.new()
  local scale = Variable.value_of(10)
  local offset = Variable.value_of(1000)
  local src, dst = nil, nil
  for i = 1, n do
    src = Variable.value_of(i)
    dst = Variable.value_of(i)
    dests:append(dst)
    StayConstraint.new(src, DEFAULT, planner)
    ScaleConstraint.new(src, scale, offset, dst, REQUIRED, planner)
  end
  planner:change(src, 17)
  if dst.value ~= 1170 then error("Projection test 1 failed!") end
  planner:change(dst, 1050)
  if src.value ~= 5 then error("Projection test 2 failed!") end
  planner:change(scale, 5)
  for i = 0, n - 2 do
    if dests:at(i + 1).value ~= (i + 1) * 5 + 1000 then error("Projection test 3 failed!") end
  end
  planner:change(offset, 2000)
  for i = 0, n - 2 do
    if dests:at(i + 1).value ~= (i + 1) * 5 + 2000 then error("Projection test 4 failed!") end
  end
end

local DeltaBlue = {}
DeltaBlue.__index = DeltaBlue
function DeltaBlue:inner_benchmark_loop(inner)
  chain_test(inner)
  projection_test(inner)
  return true
end

local inner = tonumber(arg[1]) or 12000
local ok, passed = pcall(DeltaBlue.inner_benchmark_loop, setmetatable({}, DeltaBlue), inner)
if not ok or not passed then
  print("DeltaBlue: incorrect result" .. (ok and "" or (": " .. tostring(passed)))); os.exit(1)
end
print("DeltaBlue: ok")
