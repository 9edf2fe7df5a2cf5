local s = 0
for i = 0, 2999999 do
  local pair = {i, i + 1}
  local d = {a = pair}
  s = s + d.a[2] - pair[1]
end
print(string.format("%d", s))
