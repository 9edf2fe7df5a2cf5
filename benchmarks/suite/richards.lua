-- Richards: an operating-system task scheduler simulation.
local IDLER, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = 0, 1, 2, 3, 4, 5
local NUM_TYPES = 6
local DEVICE_PACKET_KIND, WORK_PACKET_KIND = 0, 1
local DATA_SIZE = 4
local NO_TASK, NO_WORK = nil, nil

-- x xor 53256 (0xD008, bits 3, 12, 14 and 15) for x below 65536, with
-- arithmetic only (as in every language of this suite).
local function xor_d008(x)
  if math.floor(x / 8) % 2 == 0 then x = x + 8 else x = x - 8 end
  if math.floor(x / 4096) % 2 == 0 then x = x + 4096 else x = x - 4096 end
  if math.floor(x / 16384) % 2 == 0 then x = x + 16384 else x = x - 16384 end
  if math.floor(x / 32768) % 2 == 0 then x = x + 32768 else x = x - 32768 end
  return x
end

local function append(packet, queue_head)
  packet.link = NO_WORK
  if NO_WORK == queue_head then return packet end
  local mouse = queue_head
  local link = mouse.link
  while NO_WORK ~= link do
    mouse = link
    link = mouse.link
  end
  mouse.link = packet
  return queue_head
end

local Packet = {}
Packet.__index = Packet
function Packet.new(link, identity, kind)
  local data = {}
  for i = 1, DATA_SIZE do data[i] = 0 end
  return setmetatable({link = link, identity = identity, kind = kind, datum = 0, data = data},
                      Packet)
end

local TaskState = {}
TaskState.__index = TaskState
function TaskState.new()
  return setmetatable({packet_pending = false, task_waiting = false, task_holding = false},
                      TaskState)
end
function TaskState:packet_pending_state()
  self.packet_pending = true; self.task_waiting = false; self.task_holding = false
  return self
end
function TaskState:running()
  self.packet_pending = false; self.task_waiting = false; self.task_holding = false
  return self
end
function TaskState:waiting()
  self.packet_pending = false; self.task_holding = false; self.task_waiting = true
  return self
end
function TaskState:waiting_with_packet()
  self.task_holding = false; self.task_waiting = true; self.packet_pending = true
  return self
end
function TaskState:is_running()
  return not self.packet_pending and not self.task_waiting and not self.task_holding
end
function TaskState:is_task_holding_or_waiting()
  return self.task_holding or (not self.packet_pending and self.task_waiting)
end
function TaskState:is_waiting()
  return not self.packet_pending and self.task_waiting and not self.task_holding
end
function TaskState:is_waiting_with_packet()
  return self.packet_pending and self.task_waiting and not self.task_holding
end

local TaskControlBlock = setmetatable({}, {__index = TaskState})
TaskControlBlock.__index = TaskControlBlock
function TaskControlBlock.new(link, identity, priority, initial_work_queue, initial_state,
                              fn, private_data)
  local t = setmetatable(TaskState.new(), TaskControlBlock)
  t.link = link
  t.identity = identity
  t.priority = priority
  t.input = initial_work_queue
  t.packet_pending = initial_state.packet_pending
  t.task_waiting = initial_state.task_waiting
  t.task_holding = initial_state.task_holding
  t.fn = fn
  t.handle = private_data
  return t
end
function TaskControlBlock:add_input_and_check_priority(packet, old_task)
  if NO_WORK == self.input then
    self.input = packet
    self.packet_pending = true
    if self.priority > old_task.priority then return self end
  else
    self.input = append(packet, self.input)
  end
  return old_task
end
function TaskControlBlock:run_task()
  local message
  if self:is_waiting_with_packet() then
    message = self.input
    self.input = message.link
    if NO_WORK == self.input then self:running() else self:packet_pending_state() end
  else
    message = NO_WORK
  end
  return self.fn(message, self.handle)
end

local DeviceTaskDataRecord = {}
DeviceTaskDataRecord.__index = DeviceTaskDataRecord
function DeviceTaskDataRecord.new() return setmetatable({pending = NO_WORK}, DeviceTaskDataRecord) end

local HandlerTaskDataRecord = {}
HandlerTaskDataRecord.__index = HandlerTaskDataRecord
function HandlerTaskDataRecord.new()
  return setmetatable({work_in = NO_WORK, device_in = NO_WORK}, HandlerTaskDataRecord)
end
function HandlerTaskDataRecord:device_in_add(packet) self.device_in = append(packet, self.device_in) end
function HandlerTaskDataRecord:work_in_add(packet) self.work_in = append(packet, self.work_in) end

local IdleTaskDataRecord = {}
IdleTaskDataRecord.__index = IdleTaskDataRecord
function IdleTaskDataRecord.new() return setmetatable({control = 1, count = 10000}, IdleTaskDataRecord) end

local WorkerTaskDataRecord = {}
WorkerTaskDataRecord.__index = WorkerTaskDataRecord
function WorkerTaskDataRecord.new()
  return setmetatable({destination = HANDLER_A, count = 0}, WorkerTaskDataRecord)
end

local Scheduler = {}
Scheduler.__index = Scheduler
function Scheduler.new()
  local task_table = {}
  for i = 1, NUM_TYPES do task_table[i] = NO_TASK end
  return setmetatable({task_list = NO_TASK, current_task = NO_TASK, current_task_identity = 0,
                       task_table = task_table, queue_packet_count = 0, hold_count = 0},
                      Scheduler)
end
function Scheduler:create_device(identity, priority, work_packet, state)
  local data = DeviceTaskDataRecord.new()
  self:create_task(identity, priority, work_packet, state, function(work, word)
    local data_record = word
    local function_work = work
    if NO_WORK == function_work then
      function_work = data_record.pending
      if NO_WORK == function_work then return self:mark_waiting() end
      data_record.pending = NO_WORK
      return self:queue_packet(function_work)
    end
    data_record.pending = function_work
    return self:hold_self()
  end, data)
end
function Scheduler:create_handler(identity, priority, work_packet, state)
  local data = HandlerTaskDataRecord.new()
  self:create_task(identity, priority, work_packet, state, function(work, word)
    local data_record = word
    if NO_WORK ~= work then
      if WORK_PACKET_KIND == work.kind then data_record:work_in_add(work)
      else data_record:device_in_add(work) end
    end
    local work_packet = data_record.work_in
    if NO_WORK == work_packet then return self:mark_waiting() end
    local count = work_packet.datum
    if count >= DATA_SIZE then
      data_record.work_in = work_packet.link
      return self:queue_packet(work_packet)
    end
    local device_packet = data_record.device_in
    if NO_WORK == device_packet then return self:mark_waiting() end
    data_record.device_in = device_packet.link
    device_packet.datum = work_packet.data[count + 1]
    work_packet.datum = count + 1
    return self:queue_packet(device_packet)
  end, data)
end
function Scheduler:create_idler(identity, priority, work, state)
  local data = IdleTaskDataRecord.new()
  self:create_task(identity, priority, work, state, function(work_arg, word_arg)
    local data_record = word_arg
    data_record.count = data_record.count - 1
    if 0 == data_record.count then return self:hold_self() end
    if 0 == data_record.control % 2 then
      data_record.control = math.floor(data_record.control / 2)
      return self:release(DEVICE_A)
    end
    data_record.control = xor_d008(math.floor(data_record.control / 2))
    return self:release(DEVICE_B)
  end, data)
end
function Scheduler:create_packet(link, identity, kind) return Packet.new(link, identity, kind) end
function Scheduler:create_task(identity, priority, work, state, fn, data)
  local t = TaskControlBlock.new(self.task_list, identity, priority, work, state, fn, data)
  self.task_list = t
  self.task_table[identity + 1] = t
end
function Scheduler:create_worker(identity, priority, work_packet, state)
  local data_record = WorkerTaskDataRecord.new()
  self:create_task(identity, priority, work_packet, state, function(work, word)
    local data = word
    if NO_WORK == work then return self:mark_waiting() end
    if HANDLER_A == data.destination then data.destination = HANDLER_B
    else data.destination = HANDLER_A end
    work.identity = data.destination
    work.datum = 0
    for i = 1, DATA_SIZE do
      data.count = data.count + 1
      if data.count > 26 then data.count = 1 end
      work.data[i] = 65 + data.count - 1
    end
    return self:queue_packet(work)
  end, data_record)
end
function Scheduler:start()
  self:create_idler(IDLER, 0, NO_WORK, TaskState.new():running())
  local work_q = self:create_packet(NO_WORK, WORKER, WORK_PACKET_KIND)
  work_q = self:create_packet(work_q, WORKER, WORK_PACKET_KIND)
  self:create_worker(WORKER, 1000, work_q, TaskState.new():waiting_with_packet())
  work_q = self:create_packet(NO_WORK, DEVICE_A, DEVICE_PACKET_KIND)
  work_q = self:create_packet(work_q, DEVICE_A, DEVICE_PACKET_KIND)
  work_q = self:create_packet(work_q, DEVICE_A, DEVICE_PACKET_KIND)
  self:create_handler(HANDLER_A, 2000, work_q, TaskState.new():waiting_with_packet())
  work_q = self:create_packet(NO_WORK, DEVICE_B, DEVICE_PACKET_KIND)
  work_q = self:create_packet(work_q, DEVICE_B, DEVICE_PACKET_KIND)
  work_q = self:create_packet(work_q, DEVICE_B, DEVICE_PACKET_KIND)
  self:create_handler(HANDLER_B, 3000, work_q, TaskState.new():waiting_with_packet())
  self:create_device(DEVICE_A, 4000, NO_WORK, TaskState.new():waiting())
  self:create_device(DEVICE_B, 5000, NO_WORK, TaskState.new():waiting())
  self:schedule()
  return self.queue_packet_count == 23246 and self.hold_count == 9297
end
function Scheduler:find_task(identity)
  local t = self.task_table[identity + 1]
  if NO_TASK == t then error("find_task failed") end
  return t
end
function Scheduler:hold_self()
  self.hold_count = self.hold_count + 1
  self.current_task.task_holding = true
  return self.current_task.link
end
function Scheduler:queue_packet(packet)
  local t = self:find_task(packet.identity)
  if NO_TASK == t then return NO_TASK end
  self.queue_packet_count = self.queue_packet_count + 1
  packet.link = NO_WORK
  packet.identity = self.current_task_identity
  return t:add_input_and_check_priority(packet, self.current_task)
end
function Scheduler:mark_waiting()
  self.current_task.task_waiting = true
  return self.current_task
end
function Scheduler:release(identity)
  local t = self:find_task(identity)
  if NO_TASK == t then return NO_TASK end
  t.task_holding = false
  if t.priority > self.current_task.priority then return t end
  return self.current_task
end
function Scheduler:schedule()
  self.current_task = self.task_list
  while NO_TASK ~= self.current_task do
    if self.current_task:is_task_holding_or_waiting() then
      self.current_task = self.current_task.link
    else
      self.current_task_identity = self.current_task.identity
      self.current_task = self.current_task:run_task()
    end
  end
end

local Richards = {}
Richards.__index = Richards
function Richards:benchmark() return Scheduler.new():start() end
function Richards:verify_result(result) return result end
function Richards:inner_benchmark_loop(inner)
  for _ = 1, inner do
    if not self:verify_result(self:benchmark()) then return false end
  end
  return true
end

local inner = tonumber(arg[1]) or 40
if not setmetatable({}, Richards):inner_benchmark_loop(inner) then
  print("Richards: incorrect result"); os.exit(1)
end
print("Richards: ok")
