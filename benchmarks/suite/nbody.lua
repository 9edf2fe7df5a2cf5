-- NBody: the Jovian planets orbiting the sun, advanced in small time steps.
-- The constants are written without exponents, as the Orrinvex version must.
local PI = 3.141592653589793
local SOLAR_MASS = 4 * PI * PI
local DAYS_PER_YER = 365.24

local Body = {}
Body.__index = Body
function Body.new(x, y, z, vx, vy, vz, mass)
  return setmetatable({
    x = x, y = y, z = z,
    vx = vx * DAYS_PER_YER, vy = vy * DAYS_PER_YER, vz = vz * DAYS_PER_YER,
    mass = mass * SOLAR_MASS,
  }, Body)
end
function Body:offset_momentum(px, py, pz)
  self.vx = 0.0 - (px / SOLAR_MASS)
  self.vy = 0.0 - (py / SOLAR_MASS)
  self.vz = 0.0 - (pz / SOLAR_MASS)
end
local function jupiter()
  return Body.new(4.84143144246472090, -1.16032004402742839, -0.103622044471123109,
    0.00166007664274403694, 0.00769901118419740425, -0.0000690460016972063023,
    0.000954791938424326609)
end
local function saturn()
  return Body.new(8.34336671824457987, 4.12479856412430479, -0.403523417114321381,
    -0.00276742510726862411, 0.00499852801234917238, 0.0000230417297573763929,
    0.000285885980666130812)
end
local function uranus()
  return Body.new(12.8943695621391310, -15.1111514016986312, -0.223307578892655734,
    0.00296460137564761618, 0.00237847173959480950, -0.0000296589568540237556,
    0.0000436624404335156298)
end
local function neptune()
  return Body.new(15.3796971148509165, -25.9193146099879641, 0.179258772950371181,
    0.00268067772490389322, 0.00162824170038242295, -0.0000951592254519715870,
    0.0000515138902046611451)
end
local function sun() return Body.new(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0) end

local NBodySystem = {}
NBodySystem.__index = NBodySystem
function NBodySystem.new()
  return setmetatable({bodies = NBodySystem.create_bodies()}, NBodySystem)
end
function NBodySystem.create_bodies()
  local bodies = {sun(), jupiter(), saturn(), uranus(), neptune()}
  local px, py, pz = 0.0, 0.0, 0.0
  for i = 1, #bodies do
    local b = bodies[i]
    px = px + b.vx * b.mass
    py = py + b.vy * b.mass
    pz = pz + b.vz * b.mass
  end
  bodies[1]:offset_momentum(px, py, pz)
  return bodies
end
function NBodySystem:advance(dt)
  local bodies = self.bodies
  local n = #bodies
  for i = 1, n do
    local i_body = bodies[i]
    for j = i + 1, n do
      local j_body = bodies[j]
      local dx = i_body.x - j_body.x
      local dy = i_body.y - j_body.y
      local dz = i_body.z - j_body.z
      local d_squared = dx * dx + dy * dy + dz * dz
      local distance = math.sqrt(d_squared)
      local mag = dt / (d_squared * distance)
      i_body.vx = i_body.vx - (dx * j_body.mass * mag)
      i_body.vy = i_body.vy - (dy * j_body.mass * mag)
      i_body.vz = i_body.vz - (dz * j_body.mass * mag)
      j_body.vx = j_body.vx + (dx * i_body.mass * mag)
      j_body.vy = j_body.vy + (dy * i_body.mass * mag)
      j_body.vz = j_body.vz + (dz * i_body.mass * mag)
    end
  end
  for i = 1, n do
    local body = bodies[i]
    body.x = body.x + dt * body.vx
    body.y = body.y + dt * body.vy
    body.z = body.z + dt * body.vz
  end
end
function NBodySystem:energy()
  local e = 0.0
  local bodies = self.bodies
  local n = #bodies
  for i = 1, n do
    local i_body = bodies[i]
    e = e + 0.5 * i_body.mass *
      (i_body.vx * i_body.vx + i_body.vy * i_body.vy + i_body.vz * i_body.vz)
    for j = i + 1, n do
      local j_body = bodies[j]
      local dx = i_body.x - j_body.x
      local dy = i_body.y - j_body.y
      local dz = i_body.z - j_body.z
      local distance = math.sqrt(dx * dx + dy * dy + dz * dz)
      e = e - (i_body.mass * j_body.mass) / distance
    end
  end
  return e
end

local NBody = {}
NBody.__index = NBody
function NBody:inner_benchmark_loop(inner)
  local system = NBodySystem.new()
  for _ = 1, inner do system:advance(0.01) end
  return self:verify_result(system:energy(), inner)
end
function NBody:verify_result(result, inner)
  if inner == 250000 then return result == -0.1690859889909308 end
  if inner == 1 then return result == -0.16907495402506745 end
  print(("No verification result for %d found"):format(inner))
  print(("Result is: %.17g"):format(result))
  return false
end

local inner = tonumber(arg[1]) or 250000
if not setmetatable({}, NBody):inner_benchmark_loop(inner) then
  print("NBody: incorrect result"); os.exit(1)
end
print("NBody: ok")
