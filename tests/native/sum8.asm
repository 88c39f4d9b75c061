; sum8(int32 a1, ..., int32 a8) -> a1 + 2*a2 + ... + 8*a8 as a 32-bit value.
; Each argument is pushed low word first, so its high word lies lower.
bits 16
  push bp
  mov bp, sp
  push si
  xor ax, ax
  xor dx, dx
  mov si, 34          ; a1: high word at [bp+34], low word at [bp+36]
  mov cx, 1
.next:
  push cx
.add:                 ; add the argument cx times
  add ax, [bp+si+2]
  adc dx, [bp+si]
  loop .add
  pop cx
  inc cx
  sub si, 4
  cmp si, 6
  jae .next
  pop si
  pop bp
  retf 32
