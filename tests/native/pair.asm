; pair(w1, w2) -> DX:AX = w2:w1, so a two-word argument (low word first)
; comes back as the same 32-bit value
bits 16
  push bp
  mov bp, sp
  mov ax, [bp+8]      ; w1
  mov dx, [bp+6]      ; w2
  pop bp
  retf 4
