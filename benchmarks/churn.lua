local i = 0
local kept = 0
while i < 10000000 do
  local xs = {i, i + 1, i + 2}
  kept = kept + xs[3] - xs[2]
  i = i + 1
end
print(string.format("%d", kept))
