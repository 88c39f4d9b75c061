; Returns the low word of DR0 in DX and ES in AX as the call found them, and
; leaves its parameter word in both.
bits 16
  push bp
  mov bp, sp
  mov eax, dr0
  mov dx, ax
  mov ax, es
  movzx ecx, word [bp+6]
  mov dr0, ecx
  mov es, cx
  pop bp
  retf 2
