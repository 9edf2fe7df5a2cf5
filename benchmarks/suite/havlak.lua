-- Havlak: loop recognition in a large synthetic control-flow graph.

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

-- Set and IdentitySet: a Vector of distinct items (numbers compared by
-- value; objects by identity, their `id`).
local Set = {}
Set.__index = Set
function Set.new(size) return setmetatable({items = Vector.new(size or 10)}, Set) end
function Set:size() return self.items:size() end
function Set:for_each(fn) self.items:for_each(fn) end
function Set:has_some(fn) return self.items:has_some(fn) end
function Set:get_one(fn) return self.items:get_one(fn) end
function Set:add(obj)
  if not self:contains(obj) then self.items:append(obj) end
end
function Set:contains(obj) return self:has_some(function(e) return e == obj end) end
function Set:remove_all() self.items:remove_all() end

local IdentitySet = setmetatable({}, {__index = Set})
IdentitySet.__index = IdentitySet
function IdentitySet.new(size) return setmetatable({items = Vector.new(size or 10)}, IdentitySet) end
function IdentitySet:contains(obj) return self:has_some(function(e) return e.id == obj.id end) end

local BasicBlock = {}
BasicBlock.__index = BasicBlock
function BasicBlock.new(name)
  return setmetatable({in_edges = Vector.new(2), out_edges = Vector.new(2), name = name, id = name},
                      BasicBlock)
end
function BasicBlock:get_num_pred() return self.in_edges:size() end
function BasicBlock:add_out_edge(to_bb) self.out_edges:append(to_bb) end
function BasicBlock:add_in_edge(from_bb) self.in_edges:append(from_bb) end
function BasicBlock:custom_hash() return self.name end

local BasicBlockEdge = {}
BasicBlockEdge.__index = BasicBlockEdge
function BasicBlockEdge.new(cfg, from_name, to_name)
  local e = setmetatable({from_node = cfg:create_node(from_name), to_node = cfg:create_node(to_name)},
                         BasicBlockEdge)
  e.from_node:add_out_edge(e.to_node)
  e.to_node:add_in_edge(e.from_node)
  cfg:add_edge(e)
  return e
end

local ControlFlowGraph = {}
ControlFlowGraph.__index = ControlFlowGraph
function ControlFlowGraph.new()
  return setmetatable({start_node = nil, basic_block_map = Vector.new(), edge_list = Vector.new()},
                      ControlFlowGraph)
end
function ControlFlowGraph:create_node(name)
  local node = self.basic_block_map:at(name + 1)
  if node == nil then
    node = BasicBlock.new(name)
    self.basic_block_map:at_put(name + 1, node)
  end
  if self:get_num_nodes() == 1 then self.start_node = node end
  return node
end
function ControlFlowGraph:add_edge(edge) self.edge_list:append(edge) end
function ControlFlowGraph:get_num_nodes() return self.basic_block_map:size() end

-- A loop's id is its counter, unique in its loop structure graph.
local SimpleLoop = {}
SimpleLoop.__index = SimpleLoop
function SimpleLoop.new(bb, is_reducible)
  local loop = setmetatable({basic_blocks = IdentitySet.new(), children = IdentitySet.new(),
                             parent = nil, header = bb, is_root = false,
                             is_reducible = is_reducible, counter = 0, id = 0,
                             nesting_level = 0, depth_level = 0}, SimpleLoop)
  if bb ~= nil then loop.basic_blocks:add(bb) end
  return loop
end
function SimpleLoop:add_node(bb) self.basic_blocks:add(bb) end
function SimpleLoop:add_child_loop(loop) self.children:add(loop) end
function SimpleLoop:set_parent(parent)
  self.parent = parent
  self.parent:add_child_loop(self)
end
function SimpleLoop:set_is_root() self.is_root = true end
function SimpleLoop:set_counter(value)
  self.counter = value
  self.id = value
end
function SimpleLoop:set_nesting_level(level)
  self.nesting_level = level
  if level == 0 then self:set_is_root() end
end

local LoopStructureGraph = {}
LoopStructureGraph.__index = LoopStructureGraph
function LoopStructureGraph.new()
  local lsg = setmetatable({loop_counter = 0, loops = Vector.new(),
                            root = SimpleLoop.new(nil, false)}, LoopStructureGraph)
  lsg.root:set_nesting_level(0)
  lsg.root:set_counter(lsg.loop_counter)
  lsg.loop_counter = lsg.loop_counter + 1
  lsg.loops:append(lsg.root)
  return lsg
end
function LoopStructureGraph:create_new_loop(bb, is_reducible)
  local loop = SimpleLoop.new(bb, is_reducible)
  loop:set_counter(self.loop_counter)
  self.loop_counter = self.loop_counter + 1
  self.loops:append(loop)
  return loop
end
function LoopStructureGraph:calculate_nesting_level()
  self.loops:for_each(function(liter)
    if not liter.is_root then
      if liter.parent == nil then liter:set_parent(self.root) end
    end
  end)
  self:calculate_nesting_level_rec(self.root, 0)
end
function LoopStructureGraph:calculate_nesting_level_rec(loop, depth)
  loop.depth_level = depth
  loop.children:for_each(function(liter)
    self:calculate_nesting_level_rec(liter, depth + 1)
    loop:set_nesting_level(math.max(loop.nesting_level, 1 + liter.nesting_level))
  end)
end
function LoopStructureGraph:get_num_loops() return self.loops:size() end

-- A node's id is its depth-first number.
local UnionFindNode = {}
UnionFindNode.__index = UnionFindNode
function UnionFindNode.new()
  return setmetatable({parent = nil, bb = nil, loop = nil, dfs_number = 0}, UnionFindNode)
end
function UnionFindNode:init_node(bb, dfs_number)
  self.parent = self
  self.bb = bb
  self.dfs_number = dfs_number
  self.loop = nil
end
function UnionFindNode:find_set()
  local node_list = Vector.new()
  local node = self
  while node.dfs_number ~= node.parent.dfs_number do
    if node.parent.dfs_number ~= node.parent.parent.dfs_number then node_list:append(node) end
    node = node.parent
  end
  node_list:for_each(function(iter) iter:union(self.parent) end)
  return node
end
function UnionFindNode:union(basic_block) self.parent = basic_block end

-- Block classes: top 0, non-header 1, reducible 2, self 3, irreducible 4,
-- dead 5, last 6.
local BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = 1, 2, 3, 4, 5
local UNVISITED = 2147483647
local MAXNONBACKPREDS = 32 * 1024

local HavlakLoopFinder = {}
HavlakLoopFinder.__index = HavlakLoopFinder
function HavlakLoopFinder.new(cfg, lsg)
  return setmetatable({cfg = cfg, lsg = lsg, non_back_preds = Vector.new(),
                       back_preds = Vector.new(), number = IdentityDictionary.new(), max_size = 0,
                       header = nil, type = nil, last = nil, nodes = nil}, HavlakLoopFinder)
end
function HavlakLoopFinder:is_ancestor(w, v) return w <= v and v <= self.last[w + 1] end
function HavlakLoopFinder:do_dfs(current_node, current)
  self.nodes[current + 1]:init_node(current_node, current)
  self.number:at_put(current_node, current)
  local last_id = current
  local outer_blocks = current_node.out_edges
  for i = 1, outer_blocks:size() do
    local target = outer_blocks:at(i)
    if self.number:at(target) == UNVISITED then last_id = self:do_dfs(target, last_id + 1) end
  end
  self.last[current + 1] = last_id
  return last_id
end
function HavlakLoopFinder:init_all_nodes()
  self.cfg.basic_block_map:for_each(function(bb) self.number:at_put(bb, UNVISITED) end)
  self:do_dfs(self.cfg.start_node, 0)
end
function HavlakLoopFinder:identify_edges(size)
  for w = 0, size - 1 do
    self.header[w + 1] = 0
    self.type[w + 1] = BB_NONHEADER
    local node_w = self.nodes[w + 1].bb
    if node_w == nil then
      self.type[w + 1] = BB_DEAD
    else
      self:process_edges(node_w, w)
    end
  end
end
function HavlakLoopFinder:process_edges(node_w, w)
  local number = self.number
  if node_w:get_num_pred() > 0 then
    node_w.in_edges:for_each(function(node_v)
      local v = number:at(node_v)
      if v ~= UNVISITED then
        if self:is_ancestor(w, v) then
          self.back_preds:at(w + 1):append(v)
        else
          self.non_back_preds:at(w + 1):add(v)
        end
      end
    end)
  end
end
function HavlakLoopFinder:find_loops()
  if self.cfg.start_node == nil then return end
  local size = self.cfg:get_num_nodes()
  self.non_back_preds:remove_all()
  self.back_preds:remove_all()
  self.number:remove_all()
  if size > self.max_size then
    self.header = {}
    self.type = {}
    self.last = {}
    self.nodes = {}
    for i = 1, size do
      self.header[i] = 0
      self.type[i] = 0
      self.last[i] = 0
      self.nodes[i] = false
    end
    self.max_size = size
  end
  for i = 1, size do
    self.non_back_preds:append(Set.new())
    self.back_preds:append(Vector.new())
    self.nodes[i] = UnionFindNode.new()
  end
  self:init_all_nodes()
  self:identify_edges(size)
  self.header[1] = 0
  for w = size - 1, 0, -1 do
    local node_pool = Vector.new()
    local node_w = self.nodes[w + 1].bb
    if node_w ~= nil then
      self:step_d(w, node_pool)
      local work_list = Vector.new()
      node_pool:for_each(function(niter) work_list:append(niter) end)
      if node_pool:size() ~= 0 then self.type[w + 1] = BB_REDUCIBLE end
      while not work_list:is_empty() do
        local x = work_list:remove_first()
        local non_back_size = self.non_back_preds:at(x.dfs_number + 1):size()
        if non_back_size > MAXNONBACKPREDS then return end
        self:step_e_process_non_back_preds(w, node_pool, work_list, x)
      end
      if node_pool:size() > 0 or self.type[w + 1] == BB_SELF then
        local loop = self.lsg:create_new_loop(node_w, self.type[w + 1] ~= BB_IRREDUCIBLE)
        self:set_loop_attributes(w, node_pool, loop)
      end
    end
  end
end
function HavlakLoopFinder:step_e_process_non_back_preds(w, node_pool, work_list, x)
  self.non_back_preds:at(x.dfs_number + 1):for_each(function(iter)
    local y = self.nodes[iter + 1]
    local ydash = y:find_set()
    if not self:is_ancestor(w, ydash.dfs_number) then
      self.type[w + 1] = BB_IRREDUCIBLE
      self.non_back_preds:at(w + 1):add(ydash.dfs_number)
    else
      if ydash.dfs_number ~= w then
        if not node_pool:has_some(function(e) return e.dfs_number == ydash.dfs_number end) then
          work_list:append(ydash)
          node_pool:append(ydash)
        end
      end
    end
  end)
end
function HavlakLoopFinder:set_loop_attributes(w, node_pool, loop)
  self.nodes[w + 1].loop = loop
  node_pool:for_each(function(node)
    self.header[node.dfs_number + 1] = w
    node:union(self.nodes[w + 1])
    if node.loop ~= nil then
      node.loop:set_parent(loop)
    else
      loop:add_node(node.bb)
    end
  end)
end
function HavlakLoopFinder:step_d(w, node_pool)
  self.back_preds:at(w + 1):for_each(function(v)
    if v ~= w then
      node_pool:append(self.nodes[v + 1]:find_set())
    else
      self.type[w + 1] = BB_SELF
    end
  end)
end

local LoopTesterApp = {}
LoopTesterApp.__index = LoopTesterApp
function LoopTesterApp.new()
  local app = setmetatable({cfg = ControlFlowGraph.new(), lsg = LoopStructureGraph.new()},
                           LoopTesterApp)
  app.cfg:create_node(0)
  return app
end
function LoopTesterApp:build_diamond(start)
  local bb0 = start
  BasicBlockEdge.new(self.cfg, bb0, bb0 + 1)
  BasicBlockEdge.new(self.cfg, bb0, bb0 + 2)
  BasicBlockEdge.new(self.cfg, bb0 + 1, bb0 + 3)
  BasicBlockEdge.new(self.cfg, bb0 + 2, bb0 + 3)
  return bb0 + 3
end
function LoopTesterApp:build_connect(start, end_)
  BasicBlockEdge.new(self.cfg, start, end_)
end
function LoopTesterApp:build_straight(start, n)
  for i = 0, n - 1 do self:build_connect(start + i, start + i + 1) end
  return start + n
end
function LoopTesterApp:build_base_loop(from)
  local header = self:build_straight(from, 1)
  local diamond1 = self:build_diamond(header)
  local d11 = self:build_straight(diamond1, 1)
  local diamond2 = self:build_diamond(d11)
  local footer = self:build_straight(diamond2, 1)
  self:build_connect(diamond2, d11)
  self:build_connect(diamond1, header)
  self:build_connect(footer, from)
  footer = self:build_straight(footer, 1)
  return footer
end
function LoopTesterApp:main(num_dummy_loops, find_loop_iterations, par_loops, ppar_loops,
                            pppar_loops)
  self:construct_simple_cfg()
  self:add_dummy_loops(num_dummy_loops)
  self:construct_cfg(par_loops, ppar_loops, pppar_loops)
  self:find_loops(self.lsg)
  for _ = 1, find_loop_iterations do self:find_loops(LoopStructureGraph.new()) end
  self.lsg:calculate_nesting_level()
  return {self.lsg:get_num_loops(), self.cfg:get_num_nodes()}
end
function LoopTesterApp:construct_cfg(par_loops, ppar_loops, pppar_loops)
  local n = 2
  for _ = 1, par_loops do
    self.cfg:create_node(n + 1)
    self:build_connect(2, n + 1)
    n = n + 1
    for _ = 1, ppar_loops do
      local top = n
      n = self:build_straight(n, 1)
      for _ = 1, pppar_loops do n = self:build_base_loop(n) end
      local bottom = self:build_straight(n, 1)
      self:build_connect(n, top)
      n = bottom
    end
    self:build_connect(n, 1)
  end
end
function LoopTesterApp:add_dummy_loops(num_dummy_loops)
  for _ = 1, num_dummy_loops do self:find_loops(self.lsg) end
end
function LoopTesterApp:find_loops(loop_structure)
  local finder = HavlakLoopFinder.new(self.cfg, loop_structure)
  finder:find_loops()
end
function LoopTesterApp:construct_simple_cfg()
  self.cfg:create_node(0)
  self:build_base_loop(0)
  self.cfg:create_node(1)
  BasicBlockEdge.new(self.cfg, 0, 2)
end

local Havlak = {}
Havlak.__index = Havlak
function Havlak:inner_benchmark_loop(inner)
  return self:verify_result(LoopTesterApp.new():main(inner, self.find_loop_iterations, 10, 10, 5), inner)
end
function Havlak:verify_result(result, inner)
  if inner == 15000 then return result[1] == 46602 and result[2] == 5213 end
  if inner == 1500 then return result[1] == 6102 and result[2] == 5213 end
  if inner == 150 then return result[1] == 2052 and result[2] == 5213 end
  if inner == 15 then return result[1] == 1647 and result[2] == 5213 end
  if inner == 1 then return result[1] == 1605 and result[2] == 5213 end
  print(("No verification result for %d found"):format(inner))
  print(("Result is: %d, %d"):format(result[1], result[2]))
  return false
end

-- A second argument replaces the 50 loop-finding iterations over the large
-- graph (whose loops the result does not count), for quick checks.
local inner = tonumber(arg[1]) or 1
Havlak.find_loop_iterations = tonumber(arg[2]) or 50
if not setmetatable({}, Havlak):inner_benchmark_loop(inner) then
  print("Havlak: incorrect result"); os.exit(1)
end
print("Havlak: ok")
