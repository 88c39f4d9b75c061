// print.h - the text form of every value.
#pragma once

#include <cstdio>

#include "object/object.h"

// -1 when no printing is under way; the object Print or Write passes is at 0.
extern int16_t PrintNesting;
// Forgets a print that a fatal error cut short (an in-process host's restart).
void ResetPrinting();

// Writes the text form of value to out: quoted (strings in double quotes,
// characters after '$') or plain. Never fails.
void PrintObject(Ref value, FILE* out, bool quote);
// The text of a real (valid until the next call).
const char* RealToText(Ref real);
