; peek(int16 n, binary p) -> DX = n, AX = the first data word of p
bits 16
  push bp
  mov bp, sp
  les bx, [bp+6]      ; offset at [bp+6], segment at [bp+8]
  mov ax, [es:bx]
  mov dx, [bp+10]     ; n, the first word
  pop bp
  retf 6
