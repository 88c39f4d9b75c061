-- Printing to a file (the runner passes its name): integers, strings and
-- arrays in the same text form.
local f = assert(io.open(arg[1], "w"))
local a = {1, "two", "three"}
local function show(v)
  if type(v) == "string" then return '"' .. v .. '"' end
  return tostring(v)
end
for i = 1, 20000 do
  f:write(i, "\n")
  f:write("line\n")
  f:write("[", show(a[1]), ", ", show(a[2]), ", ", a[3], "]\n")
end
f:close()
