; reads the first byte above 1 MiB
bits 16
  mov ax, 0xFFFF
  mov es, ax
  mov al, [es:0x0010]
  retf
