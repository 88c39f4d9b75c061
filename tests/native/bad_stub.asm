; overwrites the halt the caller's return address leads to, then returns
; there: the caller's code runs what it finds, not a halt
bits 16
  xor ax, ax
  mov ds, ax
  mov byte [0x0FF0], 0xCC   ; int3
  retf
