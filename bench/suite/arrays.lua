-- Array stores beside global lookups, as in arrays.ns.
count = 0
total = 0
arr = {0}
while count < 300000 do
  total = total + count
  if total > 100000000 then total = total - 100000000 end
  arr[1] = count
  count = count + 1
end
print(total + arr[1])
