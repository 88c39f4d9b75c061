-- Integer arithmetic and comparison on locals in a counted loop.
local n, x, y = 2000000, 0, 1
for i = 1, n do
  x = x + i * 3 - y
  if x > 100000000 then x = x - 100000000 end
  y = y + 1
end
print(x)
