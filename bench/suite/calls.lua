-- Calls of global functions with two arguments and a result.
function Add(a, b) return a + b end
function Wrap(v) if v > 100000000 then return v - 100000000 else return v end end
local x = 0
for i = 1, 300000 do x = Wrap(Add(x, i)) end
print(x)
