; an idiv of the least dividend by -1 behind sixteen segment prefixes
bits 16
  mov dx, 0x8000
  xor ax, ax
  mov bx, 0xFFFF
  times 16 db 0x3E
  idiv bx
  retf
