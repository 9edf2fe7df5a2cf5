-- Json: a JSON parser reading a fixed message of a remote widget protocol.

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

local RAP_BENCHMARK_MINIFIED = table.concat({
  '{"head":{"requestCounter":4},"operations":[["destroy","w54"],["set","w2",{"activeControl":',
  '"w99"}],["set","w21",{"customVariant":"variant_navigation"}],["set","w28",{"customVariant"',
  ':"variant_selected"}],["set","w53",{"children":["w95"]}],["create","w100","rwt.widgets.Com',
  'posite",{"parent":"w95","style":["NONE"],"bounds":[0,6,80,25],"tabIndex":-1,"enabled":true',
  '}],["set","w101",{"text":"Item 1","opacity":0.5,"visibility":false}],["listen","w102",{"Se',
  'lection":true}],["create","w103","rwt.widgets.Text",{"parent":"w98","style":["PUSH"],"boun',
  'ds":[3,6,80,25],"tabIndex":-1,"enabled":true}],["set","w104",{"text":"Item 4","opacity":0.',
  '5,"visibility":false}],["listen","w105",{"Selection":true}],["create","w106","rwt.widgets.',
  'Label",{"parent":"w101","style":["NONE"],"bounds":[6,6,80,25],"tabIndex":-1,"enabled":true',
  '}],["set","w107",{"text":"Item 7","opacity":0.5,"visibility":false}],["listen","w108",{"Se',
  'lection":true}],["create","w109","rwt.widgets.Button",{"parent":"w97","style":["PUSH"],"bo',
  'unds":[9,6,80,25],"tabIndex":-1,"enabled":true}],["set","w110",{"text":"Item 10","opacity"',
  ':0.5,"visibility":false}],["listen","w111",{"Selection":true}],["create","w112","rwt.widge',
  'ts.Composite",{"parent":"w100","style":["NONE"],"bounds":[12,6,80,25],"tabIndex":-1,"enabl',
  'ed":true}],["set","w113",{"text":"Item 13","opacity":0.5,"visibility":false}],["listen","w',
  '114",{"Selection":true}],["create","w115","rwt.widgets.Text",{"parent":"w96","style":["PUS',
  'H"],"bounds":[15,6,80,25],"tabIndex":-1,"enabled":true}],["set","w116",{"text":"Item 16","',
  'opacity":0.5,"visibility":false}],["listen","w117",{"Selection":true}],["create","w118","r',
  'wt.widgets.Label",{"parent":"w99","style":["NONE"],"bounds":[18,6,80,25],"tabIndex":-1,"en',
  'abled":true}],["set","w119",{"text":"Item 19","opacity":0.5,"visibility":false}],["listen"',
  ',"w120",{"Selection":true}],["create","w121","rwt.widgets.Button",{"parent":"w95","style":',
  '["PUSH"],"bounds":[21,6,80,25],"tabIndex":-1,"enabled":true}],["set","w122",{"text":"Item ',
  '22","opacity":0.5,"visibility":false}],["listen","w123",{"Selection":true}],["create","w12',
  '4","rwt.widgets.Composite",{"parent":"w98","style":["NONE"],"bounds":[24,6,80,25],"tabInde',
  'x":-1,"enabled":true}],["set","w125",{"text":"Item 25","opacity":0.5,"visibility":false}],',
  '["listen","w126",{"Selection":true}],["create","w127","rwt.widgets.Text",{"parent":"w101",',
  '"style":["PUSH"],"bounds":[27,6,80,25],"tabIndex":-1,"enabled":true}],["set","w128",{"text',
  '":"Item 28","opacity":0.5,"visibility":false}],["listen","w129",{"Selection":true}],["crea',
  'te","w130","rwt.widgets.Label",{"parent":"w97","style":["NONE"],"bounds":[30,6,80,25],"tab',
  'Index":-1,"enabled":true}],["set","w131",{"text":"Item 31","opacity":0.5,"visibility":fals',
  'e}],["listen","w132",{"Selection":true}],["create","w133","rwt.widgets.Button",{"parent":"',
  'w100","style":["PUSH"],"bounds":[33,6,80,25],"tabIndex":-1,"enabled":true}],["set","w134",',
  '{"text":"Item 34","opacity":0.5,"visibility":false}],["listen","w135",{"Selection":true}],',
  '["create","w136","rwt.widgets.Composite",{"parent":"w96","style":["NONE"],"bounds":[36,6,8',
  '0,25],"tabIndex":-1,"enabled":true}],["set","w137",{"text":"Item 37","opacity":0.5,"visibi',
  'lity":false}],["listen","w138",{"Selection":true}],["create","w139","rwt.widgets.Text",{"p',
  'arent":"w99","style":["PUSH"],"bounds":[39,6,80,25],"tabIndex":-1,"enabled":true}],["set",',
  '"w140",{"text":"Item 40","opacity":0.5,"visibility":false}],["listen","w141",{"Selection":',
  'true}],["create","w142","rwt.widgets.Label",{"parent":"w95","style":["NONE"],"bounds":[2,6',
  ',80,25],"tabIndex":-1,"enabled":true}],["set","w143",{"text":"Item 43","opacity":0.5,"visi',
  'bility":false}],["listen","w144",{"Selection":true}],["create","w145","rwt.widgets.Button"',
  ',{"parent":"w98","style":["PUSH"],"bounds":[5,6,80,25],"tabIndex":-1,"enabled":true}],["se',
  't","w146",{"text":"Item 46","opacity":0.5,"visibility":false}],["listen","w147",{"Selectio',
  'n":true}],["create","w148","rwt.widgets.Composite",{"parent":"w101","style":["NONE"],"boun',
  'ds":[8,6,80,25],"tabIndex":-1,"enabled":true}],["set","w149",{"text":"Item 49","opacity":0',
  '.5,"visibility":false}],["listen","w150",{"Selection":true}],["create","w151","rwt.widgets',
  '.Text",{"parent":"w97","style":["PUSH"],"bounds":[11,6,80,25],"tabIndex":-1,"enabled":true',
  '}],["set","w152",{"text":"Item 52","opacity":0.5,"visibility":false}],["listen","w153",{"S',
  'election":true}],["create","w154","rwt.widgets.Label",{"parent":"w100","style":["NONE"],"b',
  'ounds":[14,6,80,25],"tabIndex":-1,"enabled":true}],["set","w155",{"text":"Item 55","opacit',
  'y":0.5,"visibility":false}],["listen","w156",{"Selection":true}],["create","w157","rwt.wid',
  'gets.Button",{"parent":"w96","style":["PUSH"],"bounds":[17,6,80,25],"tabIndex":-1,"enabled',
  '":true}],["set","w158",{"text":"Item 58","opacity":0.5,"visibility":false}],["listen","w15',
  '9",{"Selection":true}],["create","w160","rwt.widgets.Composite",{"parent":"w99","style":["',
  'NONE"],"bounds":[20,6,80,25],"tabIndex":-1,"enabled":true}],["set","w161",{"text":"Item 61',
  '","opacity":0.5,"visibility":false}],["listen","w162",{"Selection":true}],["create","w163"',
  ',"rwt.widgets.Text",{"parent":"w95","style":["PUSH"],"bounds":[23,6,80,25],"tabIndex":-1,"',
  'enabled":true}],["set","w164",{"text":"Item 64","opacity":0.5,"visibility":false}],["liste',
  'n","w165",{"Selection":true}],["create","w166","rwt.widgets.Label",{"parent":"w98","style"',
  ':["NONE"],"bounds":[26,6,80,25],"tabIndex":-1,"enabled":true}],["set","w167",{"text":"Item',
  ' 67","opacity":0.5,"visibility":false}],["listen","w168",{"Selection":true}],["create","w1',
  '69","rwt.widgets.Button",{"parent":"w101","style":["PUSH"],"bounds":[29,6,80,25],"tabIndex',
  '":-1,"enabled":true}],["set","w170",{"text":"Item 70","opacity":0.5,"visibility":false}],[',
  '"listen","w171",{"Selection":true}],["create","w172","rwt.widgets.Composite",{"parent":"w9',
  '7","style":["NONE"],"bounds":[32,6,80,25],"tabIndex":-1,"enabled":true}],["set","w173",{"t',
  'ext":"Item 73","opacity":0.5,"visibility":false}],["listen","w174",{"Selection":true}],["c',
  'reate","w175","rwt.widgets.Text",{"parent":"w100","style":["PUSH"],"bounds":[35,6,80,25],"',
  'tabIndex":-1,"enabled":true}],["set","w176",{"text":"Item 76","opacity":0.5,"visibility":f',
  'alse}],["listen","w177",{"Selection":true}],["create","w178","rwt.widgets.Label",{"parent"',
  ':"w96","style":["NONE"],"bounds":[38,6,80,25],"tabIndex":-1,"enabled":true}],["set","w179"',
  ',{"text":"Item 79","opacity":0.5,"visibility":false}],["listen","w180",{"Selection":true}]',
  ',["create","w181","rwt.widgets.Button",{"parent":"w99","style":["PUSH"],"bounds":[1,6,80,2',
  '5],"tabIndex":-1,"enabled":true}],["set","w182",{"text":"Item 82","opacity":0.5,"visibilit',
  'y":false}],["listen","w183",{"Selection":true}],["create","w184","rwt.widgets.Composite",{',
  '"parent":"w95","style":["NONE"],"bounds":[4,6,80,25],"tabIndex":-1,"enabled":true}],["set"',
  ',"w185",{"text":"Item 85","opacity":0.5,"visibility":false}],["listen","w186",{"Selection"',
  ':true}],["create","w187","rwt.widgets.Text",{"parent":"w98","style":["PUSH"],"bounds":[7,6',
  ',80,25],"tabIndex":-1,"enabled":true}],["set","w188",{"text":"Item 88","opacity":0.5,"visi',
  'bility":false}],["listen","w189",{"Selection":true}],["create","w190","rwt.widgets.Label",',
  '{"parent":"w101","style":["NONE"],"bounds":[10,6,80,25],"tabIndex":-1,"enabled":true}],["s',
  'et","w191",{"text":"Item 91","opacity":0.5,"visibility":false}],["listen","w192",{"Selecti',
  'on":true}],["create","w193","rwt.widgets.Button",{"parent":"w97","style":["PUSH"],"bounds"',
  ':[13,6,80,25],"tabIndex":-1,"enabled":true}],["set","w194",{"text":"Item 94","opacity":0.5',
  ',"visibility":false}],["listen","w195",{"Selection":true}],["create","w196","rwt.widgets.C',
  'omposite",{"parent":"w100","style":["NONE"],"bounds":[16,6,80,25],"tabIndex":-1,"enabled":',
  'true}],["set","w197",{"text":"Item 97","opacity":0.5,"visibility":false}],["listen","w198"',
  ',{"Selection":true}],["create","w199","rwt.widgets.Text",{"parent":"w96","style":["PUSH"],',
  '"bounds":[19,6,80,25],"tabIndex":-1,"enabled":true}],["set","w200",{"text":"Item 100","opa',
  'city":0.5,"visibility":false}],["listen","w201",{"Selection":true}],["create","w202","rwt.',
  'widgets.Label",{"parent":"w99","style":["NONE"],"bounds":[22,6,80,25],"tabIndex":-1,"enabl',
  'ed":true}],["set","w203",{"text":"Item 103","opacity":0.5,"visibility":false}],["listen","',
  'w204",{"Selection":true}],["create","w205","rwt.widgets.Button",{"parent":"w95","style":["',
  'PUSH"],"bounds":[25,6,80,25],"tabIndex":-1,"enabled":true}],["set","w206",{"text":"Item 10',
  '6","opacity":0.5,"visibility":false}],["listen","w207",{"Selection":true}],["create","w208',
  '","rwt.widgets.Composite",{"parent":"w98","style":["NONE"],"bounds":[28,6,80,25],"tabIndex',
  '":-1,"enabled":true}],["set","w209",{"text":"Item 109","opacity":0.5,"visibility":false}],',
  '["listen","w210",{"Selection":true}],["create","w211","rwt.widgets.Text",{"parent":"w101",',
  '"style":["PUSH"],"bounds":[31,6,80,25],"tabIndex":-1,"enabled":true}],["set","w212",{"text',
  '":"Item 112","opacity":0.5,"visibility":false}],["listen","w213",{"Selection":true}],["cre',
  'ate","w214","rwt.widgets.Label",{"parent":"w97","style":["NONE"],"bounds":[34,6,80,25],"ta',
  'bIndex":-1,"enabled":true}],["set","w215",{"text":"Item 115","opacity":0.5,"visibility":fa',
  'lse}],["listen","w216",{"Selection":true}],["create","w217","rwt.widgets.Button",{"parent"',
  ':"w100","style":["PUSH"],"bounds":[37,6,80,25],"tabIndex":-1,"enabled":true}],["set","w218',
  '",{"text":"Item 118","opacity":0.5,"visibility":false}],["listen","w219",{"Selection":true',
  '}],["create","w220","rwt.widgets.Composite",{"parent":"w96","style":["NONE"],"bounds":[0,6',
  ',80,25],"tabIndex":-1,"enabled":true}],["set","w221",{"text":"Item 121","opacity":0.5,"vis',
  'ibility":false}],["listen","w222",{"Selection":true}],["create","w223","rwt.widgets.Text",',
  '{"parent":"w99","style":["PUSH"],"bounds":[3,6,80,25],"tabIndex":-1,"enabled":true}],["set',
  '","w224",{"text":"Item 124","opacity":0.5,"visibility":false}],["listen","w225",{"Selectio',
  'n":true}],["create","w226","rwt.widgets.Label",{"parent":"w95","style":["NONE"],"bounds":[',
  '6,6,80,25],"tabIndex":-1,"enabled":true}],["set","w227",{"text":"Item 127","opacity":0.5,"',
  'visibility":false}],["listen","w228",{"Selection":true}],["create","w229","rwt.widgets.But',
  'ton",{"parent":"w98","style":["PUSH"],"bounds":[9,6,80,25],"tabIndex":-1,"enabled":true}],',
  '["set","w230",{"text":"Item 130","opacity":0.5,"visibility":false}],["listen","w231",{"Sel',
  'ection":true}],["create","w232","rwt.widgets.Composite",{"parent":"w101","style":["NONE"],',
  '"bounds":[12,6,80,25],"tabIndex":-1,"enabled":true}],["set","w233",{"text":"Item 133","opa',
  'city":0.5,"visibility":false}],["listen","w234",{"Selection":true}],["create","w235","rwt.',
  'widgets.Text",{"parent":"w97","style":["PUSH"],"bounds":[15,6,80,25],"tabIndex":-1,"enable',
  'd":true}],["set","w236",{"text":"Item 136","opacity":0.5,"visibility":false}],["listen","w',
  '237",{"Selection":true}],["create","w238","rwt.widgets.Label",{"parent":"w100","style":["N',
  'ONE"],"bounds":[18,6,80,25],"tabIndex":-1,"enabled":true}],["set","w239",{"text":"Item 139',
  '","opacity":0.5,"visibility":false}],["listen","w240",{"Selection":true}],["create","w241"',
  ',"rwt.widgets.Button",{"parent":"w96","style":["PUSH"],"bounds":[21,6,80,25],"tabIndex":-1',
  ',"enabled":true}],["set","w242",{"text":"Item 142","opacity":0.5,"visibility":false}],["li',
  'sten","w243",{"Selection":true}],["create","w244","rwt.widgets.Composite",{"parent":"w99",',
  '"style":["NONE"],"bounds":[24,6,80,25],"tabIndex":-1,"enabled":true}],["set","w1",{"focusC',
  'ontrol":"w99"}],["call","rwt.client.BrowserNavigation","addToHistory",{"entries":[["tweet"',
  ',"Tweet"]]}],["set","w99",{"selection":[-25.5,12,3]}],["call","w2","scrollBy",{"x":0,"y":-',
  '1.2e1}],["set","w3",{"visibility":true,"data":null}],["destroy","w60"]]}',
})

local JsonValue = {}
JsonValue.__index = JsonValue
function JsonValue:is_object() return false end
function JsonValue:is_array() return false end
function JsonValue:is_number() return false end
function JsonValue:is_string() return false end
function JsonValue:is_boolean() return false end
function JsonValue:is_true() return false end
function JsonValue:is_false() return false end
function JsonValue:is_null() return false end
function JsonValue:as_object() error("Not an object: " .. tostring(self)) end
function JsonValue:as_array() error("Not an array: " .. tostring(self)) end

local JsonArray = setmetatable({}, {__index = JsonValue})
JsonArray.__index = JsonArray
function JsonArray.new() return setmetatable({values = Vector.new()}, JsonArray) end
function JsonArray:add(value)
  if value == nil then error("value is null") end
  self.values:append(value)
  return self
end
function JsonArray:size() return self.values:size() end
function JsonArray:get(index) return self.values:at(index) end
function JsonArray:is_array() return true end
function JsonArray:as_array() return self end

local JsonLiteral = setmetatable({}, {__index = JsonValue})
JsonLiteral.__index = JsonLiteral
function JsonLiteral.new(value)
  return setmetatable({value = value, is_null_ = value == "null", is_true_ = value == "true",
                       is_false_ = value == "false"}, JsonLiteral)
end
function JsonLiteral:is_null() return self.is_null_ end
function JsonLiteral:is_true() return self.is_true_ end
function JsonLiteral:is_false() return self.is_false_ end
function JsonLiteral:is_boolean() return self.is_true_ or self.is_false_ end
local JSON_NULL = JsonLiteral.new("null")
local JSON_TRUE = JsonLiteral.new("true")
local JSON_FALSE = JsonLiteral.new("false")

local JsonNumber = setmetatable({}, {__index = JsonValue})
JsonNumber.__index = JsonNumber
function JsonNumber.new(string)
  if string == nil then error("string is null") end
  return setmetatable({string = string}, JsonNumber)
end
function JsonNumber:is_number() return true end

local JsonString = setmetatable({}, {__index = JsonValue})
JsonString.__index = JsonString
function JsonString.new(string) return setmetatable({string = string}, JsonString) end
function JsonString:is_string() return true end

-- HashIndexTable: remembers where a name was added, by a deliberately
-- simple hash (the name's length), in 32 slots of a byte each.
local HashIndexTable = {}
HashIndexTable.__index = HashIndexTable
function HashIndexTable.new()
  local hash_table = {}
  for i = 1, 32 do hash_table[i] = 0 end
  return setmetatable({hash_table = hash_table}, HashIndexTable)
end
function HashIndexTable:add(name, index)
  local slot = self:hash_slot_for(name)
  if index < 255 then
    self.hash_table[slot + 1] = (index + 1) % 256
  else
    self.hash_table[slot + 1] = 0
  end
end
function HashIndexTable:get(name)
  local slot = self:hash_slot_for(name)
  return (self.hash_table[slot + 1] % 256) - 1
end
function HashIndexTable:string_hash(s) return #s * 1402589 end
function HashIndexTable:hash_slot_for(element) return self:string_hash(element) % 32 end

local JsonObject = setmetatable({}, {__index = JsonValue})
JsonObject.__index = JsonObject
function JsonObject.new()
  return setmetatable({names = Vector.new(), values = Vector.new(), table = HashIndexTable.new()},
                      JsonObject)
end
function JsonObject:add(name, value)
  if name == nil then error("name is null") end
  if value == nil then error("value is null") end
  self.table:add(name, self.names:size())
  self.names:append(name)
  self.values:append(value)
  return self
end
function JsonObject:get(name)
  if name == nil then error("name is null") end
  local index = self:index_of(name)
  if index == -1 then return nil end
  return self.values:at(index + 1)
end
function JsonObject:size() return self.names:size() end
function JsonObject:is_empty() return self.names:is_empty() end
function JsonObject:is_object() return true end
function JsonObject:as_object() return self end
function JsonObject:index_of(name)
  local index = self.table:get(name)
  if index ~= -1 and name == self.names:at(index + 1) then return index end
  error("NotImplemented")
end

-- Positions are 0-based, as in the other languages; sub() takes 1-based ones.
local JsonPureStringParser = {}
JsonPureStringParser.__index = JsonPureStringParser
function JsonPureStringParser.new(string)
  return setmetatable({input = string, input_length = #string, index = -1, line = 1,
                       capture_start = -1, column = 0, current = nil, capture_buffer = ""},
                      JsonPureStringParser)
end
function JsonPureStringParser:parse()
  self:read()
  self:skip_white_space()
  local result = self:read_value()
  self:skip_white_space()
  if not self:is_end_of_text() then error(self:error("Unexpected character")) end
  return result
end
function JsonPureStringParser:read_value()
  local c = self.current
  if c == "n" then return self:read_null() end
  if c == "t" then return self:read_true() end
  if c == "f" then return self:read_false() end
  if c == '"' then return self:read_string() end
  if c == "[" then return self:read_array() end
  if c == "{" then return self:read_object() end
  if c == "-" or c == "0" or c == "1" or c == "2" or c == "3" or c == "4" or c == "5" or
     c == "6" or c == "7" or c == "8" or c == "9" then
    return self:read_number()
  end
  error(self:expected("value"))
end
function JsonPureStringParser:read_array()
  self:read()
  local array = JsonArray.new()
  self:skip_white_space()
  if self:read_char("]") then return array end
  repeat
    self:skip_white_space()
    array:add(self:read_value())
    self:skip_white_space()
  until not self:read_char(",")
  if not self:read_char("]") then error(self:expected("',' or ']'")) end
  return array
end
function JsonPureStringParser:read_object()
  self:read()
  local object = JsonObject.new()
  self:skip_white_space()
  if self:read_char("}") then return object end
  repeat
    self:skip_white_space()
    local name = self:read_name()
    self:skip_white_space()
    if not self:read_char(":") then error(self:expected("':'")) end
    self:skip_white_space()
    object:add(name, self:read_value())
    self:skip_white_space()
  until not self:read_char(",")
  if not self:read_char("}") then error(self:expected("',' or '}'")) end
  return object
end
function JsonPureStringParser:read_name()
  if self.current ~= '"' then error(self:expected("name")) end
  return self:read_string_internal()
end
function JsonPureStringParser:read_null()
  self:read()
  self:read_required_char("u")
  self:read_required_char("l")
  self:read_required_char("l")
  return JSON_NULL
end
function JsonPureStringParser:read_true()
  self:read()
  self:read_required_char("r")
  self:read_required_char("u")
  self:read_required_char("e")
  return JSON_TRUE
end
function JsonPureStringParser:read_false()
  self:read()
  self:read_required_char("a")
  self:read_required_char("l")
  self:read_required_char("s")
  self:read_required_char("e")
  return JSON_FALSE
end
function JsonPureStringParser:read_required_char(ch)
  if not self:read_char(ch) then error(self:expected("'" .. ch .. "'")) end
end
function JsonPureStringParser:read_string() return JsonString.new(self:read_string_internal()) end
function JsonPureStringParser:read_string_internal()
  self:read()
  self:start_capture()
  while self.current ~= '"' do
    if self.current == "\\" then
      self:pause_capture()
      self:read_escape()
      self:start_capture()
    else
      self:read()
    end
  end
  local string = self:end_capture()
  self:read()
  return string
end
function JsonPureStringParser:read_escape()
  self:read()
  local c = self.current
  if c == '"' or c == "/" or c == "\\" then
    self.capture_buffer = self.capture_buffer .. c
  elseif c == "b" then
    self.capture_buffer = self.capture_buffer .. "\b"
  elseif c == "f" then
    self.capture_buffer = self.capture_buffer .. "\f"
  elseif c == "n" then
    self.capture_buffer = self.capture_buffer .. "\n"
  elseif c == "r" then
    self.capture_buffer = self.capture_buffer .. "\r"
  elseif c == "t" then
    self.capture_buffer = self.capture_buffer .. "\t"
  else
    error(self:expected("valid escape sequence"))
  end
  self:read()
end
function JsonPureStringParser:read_number()
  self:start_capture()
  self:read_char("-")
  local first_digit = self.current
  if not self:read_digit() then error(self:expected("digit")) end
  if first_digit ~= "0" then
    while self:read_digit() do end
  end
  self:read_fraction()
  self:read_exponent()
  return JsonNumber.new(self:end_capture())
end
function JsonPureStringParser:read_fraction()
  if not self:read_char(".") then return false end
  if not self:read_digit() then error(self:expected("digit")) end
  while self:read_digit() do end
  return true
end
function JsonPureStringParser:read_exponent()
  if not self:read_char("e") and not self:read_char("E") then return false end
  if not self:read_char("+") then self:read_char("-") end
  if not self:read_digit() then error(self:expected("digit")) end
  while self:read_digit() do end
  return true
end
function JsonPureStringParser:read_char(ch)
  if self.current ~= ch then return false end
  self:read()
  return true
end
function JsonPureStringParser:read_digit()
  if not self:is_digit() then return false end
  self:read()
  return true
end
function JsonPureStringParser:skip_white_space()
  while self:is_white_space() do self:read() end
end
function JsonPureStringParser:read()
  if self.current == "\n" then
    self.line = self.line + 1
    self.column = 0
  end
  self.index = self.index + 1
  if self.index < self.input_length then
    self.current = self.input:sub(self.index + 1, self.index + 1)
  else
    self.current = nil
  end
end
function JsonPureStringParser:start_capture() self.capture_start = self.index end
function JsonPureStringParser:pause_capture()
  local end_ = self.index - 1
  if self.current == nil then end_ = self.index end
  self.capture_buffer = self.capture_buffer .. self.input:sub(self.capture_start + 1, end_ + 1)
  self.capture_start = -1
end
function JsonPureStringParser:end_capture()
  local end_ = self.index - 1
  if self.current == nil then end_ = self.index end
  local captured
  if self.capture_buffer == "" then
    captured = self.input:sub(self.capture_start + 1, end_ + 1)
  else
    self.capture_buffer = self.capture_buffer .. self.input:sub(self.capture_start + 1, end_ + 1)
    captured = self.capture_buffer
    self.capture_buffer = ""
  end
  self.capture_start = -1
  return captured
end
function JsonPureStringParser:is_white_space()
  local c = self.current
  return c == " " or c == "\t" or c == "\n" or c == "\r"
end
function JsonPureStringParser:is_digit()
  local c = self.current
  return c == "0" or c == "1" or c == "2" or c == "3" or c == "4" or c == "5" or c == "6" or
         c == "7" or c == "8" or c == "9"
end
function JsonPureStringParser:is_end_of_text() return self.current == nil end
function JsonPureStringParser:expected(expected)
  if self:is_end_of_text() then return self:error("Unexpected end of input") end
  return self:error("Expected " .. expected)
end
function JsonPureStringParser:error(message)
  return ("%s at %d:%d"):format(message, self.line, self.column)
end

local Json = {}
Json.__index = Json
function Json:benchmark() return JsonPureStringParser.new(RAP_BENCHMARK_MINIFIED):parse() end
function Json:verify_result(result)
  if not result:is_object() then return false end
  if not result:as_object():get("head"):is_object() then return false end
  if not result:as_object():get("operations"):is_array() then return false end
  return result:as_object():get("operations"):as_array():size() == 156
end
function Json:inner_benchmark_loop(inner)
  for _ = 1, inner do
    if not self:verify_result(self:benchmark()) then return false end
  end
  return true
end

local inner = tonumber(arg[1]) or 250
if not setmetatable({}, Json):inner_benchmark_loop(inner) then
  print("Json: incorrect result"); os.exit(1)
end
print("Json: ok")
