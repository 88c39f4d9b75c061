-- Calls into host code: a C library function per turn, on an int16-sized sum.
local abs = math.abs
local x = 0
for i = 1, 20000 do
  x = x + abs(i // 4 + 7)
  if x > 100000000 then x = x - 100000000 end
end
print(x)
