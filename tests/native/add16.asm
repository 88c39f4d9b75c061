; add16(int16 a, int16 b) -> a + b, sign-extended into DX:AX
bits 16
  push bp
  mov bp, sp
  mov ax, [bp+8]      ; a, the first word, lies highest
  add ax, [bp+6]      ; b
  cwd
  pop bp
  retf 4
