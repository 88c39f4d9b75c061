; jumps to the first byte above 1 MiB, with DS:BX on its string argument and
; AL = 1, so that an instruction decoded from nothing would change the string
bits 16
  push bp
  mov bp, sp
  lds bx, [bp+6]
  xor si, si
  mov al, 1
  jmp 0xFFFF:0x0010
