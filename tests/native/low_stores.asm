; stores of 32, 16 and 8 bits into the reserved low area, then the dword
; read back in DX:AX: each store changes its own bytes and no others
bits 16
  xor ax, ax
  mov ds, ax
  mov dword [0x2000], 0x01223344
  mov word [0x2000], 0x5566
  mov byte [0x2002], 0xAB
  mov ax, [0x2000]
  mov dx, [0x2002]
  retf
