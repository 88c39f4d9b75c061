-- Table building under collection: a ring of 64 live tables, each holding
-- an array, replaced one by one.
local ring, j, x = {}, 0, 0
local first = {a = 0, b = {0, 0, 0}, c = 0}
for k = 0, 63 do ring[k] = first end
for i = 1, 100000 do
  local f = {a = i, b = {i, i + 1, i + 2}, c = j}
  ring[j] = f
  j = j + 1
  if j == 64 then j = 0 end
  x = x + ring[j].b[2] + f.c
  if x > 100000000 then x = x - 100000000 end
end
print(x)
