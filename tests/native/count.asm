; count(uint16 n): runs n times 65536 iterations of an empty loop
bits 16
  push bp
  mov bp, sp
  mov bx, [bp+6]
.outer:
  xor cx, cx
.inner:
  loop .inner
  dec bx
  jnz .outer
  pop bp
  retf 2
