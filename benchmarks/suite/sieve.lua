-- Sieve: the sieve of Eratosthenes over 5000 flags.
local Sieve = {}
Sieve.__index = Sieve
function Sieve:benchmark()
  local flags = {}
  for i = 1, 5000 do flags[i] = true end
  return self:sieve(flags, 5000)
end
function Sieve:sieve(flags, size)
  local prime_count = 0
  for i = 2, size do
    if flags[i - 1] then
      prime_count = prime_count + 1
      local k = i + i
      while k <= size do
        flags[k - 1] = false
        k = k + i
      end
    end
  end
  return prime_count
end
function Sieve:verify_result(result) return result == 669 end
function Sieve:inner_benchmark_loop(inner)
  for _ = 1, inner do
    if not self:verify_result(self:benchmark()) then return false end
  end
  return true
end

local inner = tonumber(arg[1]) or 2000
if not setmetatable({}, Sieve):inner_benchmark_loop(inner) then
  print("Sieve: incorrect result"); os.exit(1)
end
print("Sieve: ok")
