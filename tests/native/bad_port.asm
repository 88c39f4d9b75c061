bits 16
  mov al, 1
  out 0x80, al
  retf
