bits 16
  nop
  ud2
