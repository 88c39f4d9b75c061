-- String building: .. on strings, integers and a symbol's name.
local total, s = 0, nil
for i = 1, 20000 do
  s = "item " .. i .. ": " .. " " .. i * 7 .. "units"
  total = total + #s
end
print(total)
print('"' .. s .. '"')
