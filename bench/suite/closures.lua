-- Closures: each turn makes a counter that captures a local, then calls it.
function Counter(start) return function() start = start + 1; return start end end
local x = 0
for i = 1, 100000 do
  local next = Counter(i)
  next()
  x = x + next()
  if x > 100000000 then x = x - 100000000 end
end
print(x)
