-- Method calls: the method and the field it reads are found four
-- metatable links above the receiver.
local base = {k = 3}
function base:Step(v) if v > 100000000 then return v - 100000000 else return v + self.k end end
local function derive(p, t) p.__index = p; return setmetatable(t, p) end
local a = derive(base, {a = 1})
local b = derive(a, {b = 2})
local c = derive(b, {c = 3})
local obj = derive(c, {d = 4})
local x = 0
for i = 1, 300000 do x = obj:Step(x + i) end
print(x)
