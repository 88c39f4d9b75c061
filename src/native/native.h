// native.h - calls of 8086 machine code held in package objects, run in an
// emulator that sees the first 1 MiB of QEB's address space.
#pragma once

#include "object/object.h"

// Runs native function frame fn with the argCount arguments on top of the
// Ref stack (first deepest); removes them and returns the converted result.
Ref DOSCall8086Function(Ref fn, uint16_t argCount);
int ResolveNativeType(Ref typeName);
bool CheckNativeParameterType(Ref value, int code);
int ConvertNativeParameters(Ref in, uint16_t* block, uint16_t argCount);
Ref NativeTypeToRef(uint32_t result, int code);
Ref MakeHandle(uint32_t value);
bool IsHandle(Ref r);
uint32_t HandleValue(Ref r);

// Called from the user-break signal handler: stops running native code at once.
void StopNativeCode();
