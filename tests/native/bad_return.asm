; takes one word but leaves it on the stack
bits 16
  xor ax, ax
  xor dx, dx
  retf
