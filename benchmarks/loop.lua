local i, s = 0, 0
while i < 10000000 do
  s = s + i * 2 % 7
  i = i + 1
end
print(string.format("%d", s))
