; A divide error at an instruction pointer above 0xFFFF: a 32-bit far return
; lands 64 KiB into a code segment 64 KiB below the routine's own, which is
; the routine's own idiv again. The quotient of -32768:0 by -1 overflows.
bits 16
  call here
here:
  pop bx
  add bx, boom - here
  mov ax, cs
  sub ax, 0x1000
  push word 0
  push ax
  push word 1
  push bx
  mov dx, 0x8000
  xor ax, ax
  mov cx, -1
  o32 retf
boom:
  idiv cx
  retf
