local parts = {}
for i = 0, 299999 do
  parts[#parts + 1] = "item" .. tostring(i) .. "-" .. tostring(i % 10)
end
local text = table.concat(parts, ",")
local total = 0
for p in string.gmatch(text, "[^,]+") do
  if p:sub(-2) == "-7" then total = total + 1 end
end
print(#text)
print(total)
