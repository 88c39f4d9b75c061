; spin(): loops for ever
bits 16
.self:
  jmp .self
