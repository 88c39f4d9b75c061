// print.h - the text form of every value.
#pragma once

#include <cstdio>

#include "object/object.h"

// -1 when no printing is under way; the object Print or Write passes is at 0.
// The printer's run state: the nesting of PrintObject calls (-1 outside any
// print) and the printDepth symbol fetched by the outermost print under way.
struct PrintState {
  int16_t nesting = -1;
  Ref depthSymbol = kNil;    // valid while a print is under way
  int16_t depthNesting = -1;  // the nesting at which it was fetched, -1: none
};
extern PrintState gPrint;
// Back to the start state (a run that ended inside a print leaves it set).
void ResetPrinter();

// Writes the text form of value to out: quoted (strings in double quotes,
// characters after '$') or plain. Never fails.
void PrintObject(Ref value, FILE* out, bool quote);
// The text of a real (valid until the next call).
const char* RealToText(Ref real);
