; Leaves its parameter word in DR0, by a move behind sixteen prefixes.
bits 16
  push bp
  mov bp, sp
  xor ecx, ecx
  mov cx, [bp+6]
  times 16 db 0x3E
  mov dr0, ecx
  pop bp
  retf 2
