-- Field access in a wide table: reads and stores of fields of a table of
-- 48 fields.
local w = {s00 = 0, s01 = 1, s02 = 2, s03 = 3, s04 = 4, s05 = 5, s06 = 6, s07 = 7, s08 = 8, s09 = 9, s10 = 10, s11 = 11, s12 = 12, s13 = 13, s14 = 14, s15 = 15, s16 = 16, s17 = 17, s18 = 18, s19 = 19, s20 = 20, s21 = 21, s22 = 22, s23 = 23, s24 = 24, s25 = 25, s26 = 26, s27 = 27, s28 = 28, s29 = 29, s30 = 30, s31 = 31, s32 = 32, s33 = 33, s34 = 34, s35 = 35, s36 = 36, s37 = 37, s38 = 38, s39 = 39, s40 = 40, s41 = 41, s42 = 42, s43 = 43, s44 = 44, s45 = 45, s46 = 46, s47 = 47}
local x = 0
for i = 1, 200000 do
  x = x + w.s47 + w.s40 - w.s33
  w.s45 = x
  if x > 100000000 then x = x - 100000000 end
end
print(x + w.s45)
