; upcase(binary s, int16 n): upper-cases the first n characters of string s
; in place (16-bit units, high byte first)
bits 16
  push bp
  mov bp, sp
  les bx, [bp+8]
  mov cx, [bp+6]
  jcxz .done
.next:
  mov al, [es:bx+1]
  cmp al, 'a'
  jb .skip
  cmp al, 'z'
  ja .skip
  sub al, 0x20
  mov [es:bx+1], al
.skip:
  add bx, 2
  loop .next
.done:
  mov ax, 0x1234      ; left behind on purpose: a void result ignores it
  mov dx, 0x5678
  pop bp
  retf 6
