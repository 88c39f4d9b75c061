bits 16
  xor cx, cx
  div cx
