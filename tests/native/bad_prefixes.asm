; fills the code segment at 0x8000:0000 with operand-size prefixes and jumps
; there: an instruction whose prefixes never end
bits 16
  mov ax, 0x8000
  mov es, ax
  xor di, di
  mov cx, 0x8000
  mov ax, 0x6666
  cld
  rep stosw
  jmp 0x8000:0x0000
