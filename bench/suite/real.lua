-- Real arithmetic.
local x, s = 0.5, 0.0
for i = 1, 300000 do
  x = x * 1.000001 + 0.25
  if x > 1000.0 then x = x - 1000.0 end
  s = s + x / 3.0
end
print(math.floor(s))
