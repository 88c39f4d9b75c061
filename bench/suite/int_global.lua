-- The same loop on global variables: every read and store goes through the
-- table of globals.
count = 0
total = 0
while count < 1000000 do
  total = total + count
  if total > 100000000 then total = total - 100000000 end
  count = count + 1
end
print(total)
