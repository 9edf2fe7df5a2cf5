-- Mandelbrot: the set drawn as a bitmap whose bytes are folded into a checksum.

-- Bitwise exclusive or of two bytes, with arithmetic only (as in every
-- language of this suite).
local function byte_xor(a, b)
  local result, bit = 0, 1
  for _ = 1, 8 do
    if (a % 2) ~= (b % 2) then result = result + bit end
    a = (a - a % 2) / 2
    b = (b - b % 2) / 2
    bit = bit * 2
  end
  return result
end

local Mandelbrot = {}
Mandelbrot.__index = Mandelbrot
function Mandelbrot:inner_benchmark_loop(inner)
  return self:verify_result(self:mandelbrot(inner), inner)
end
function Mandelbrot:verify_result(result, inner)
  if inner == 500 then return result == 191 end
  if inner == 750 then return result == 50 end
  if inner == 1 then return result == 128 end
  if inner == 10 then return result == 127 end
  print(("No verification result for %d found"):format(inner))
  print(("Result is: %d"):format(result))
  return false
end
function Mandelbrot:mandelbrot(size)
  local sum, byte_acc, bit_num = 0, 0, 0
  local y = 0
  while y < size do
    local ci = (2.0 * y / size) - 1.0
    local x = 0
    while x < size do
      local zrzr, zi, zizi = 0.0, 0.0, 0.0
      local cr = (2.0 * x / size) - 1.5
      local z = 0
      local not_done = true
      local escape = 0
      while not_done and z < 50 do
        local zr = zrzr - zizi + cr
        zi = 2.0 * zr * zi + ci
        zrzr = zr * zr
        zizi = zi * zi
        if zrzr + zizi > 4.0 then
          not_done = false
          escape = 1
        end
        z = z + 1
      end
      byte_acc = byte_acc * 2 + escape
      bit_num = bit_num + 1
      if bit_num == 8 then
        sum = byte_xor(sum, byte_acc)
        byte_acc = 0
        bit_num = 0
      elseif x == size - 1 then
        while bit_num < 8 do
          byte_acc = byte_acc * 2
          bit_num = bit_num + 1
        end
        sum = byte_xor(sum, byte_acc)
        byte_acc = 0
        bit_num = 0
      end
      x = x + 1
    end
    y = y + 1
  end
  return sum
end

local inner = tonumber(arg[1]) or 750
if not setmetatable({}, Mandelbrot):inner_benchmark_loop(inner) then
  print("Mandelbrot: incorrect result"); os.exit(1)
end
print("Mandelbrot: ok")
