; leave() -> DX:AX = 0x5678:0x1234, no parameter words
bits 16
  mov ax, 0x1234
  mov dx, 0x5678
  retf
