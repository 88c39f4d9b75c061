// Placeholder until the printer lands.
#include "print/print.h"
int16_t PrintNesting = -1;
void PrintObject(Ref, FILE*, bool) {}
const char* RealToText(Ref) { return ""; }
