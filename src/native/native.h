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
// Forgets a stop request that no native code took (the emulator is kept).
void ResetNative();

// Runs the native code at entry (an address below 1 MiB) with count parameter
// words, pushed from the first to the last; returns DX:AX. A fault inside the
// code or a broken calling protocol is a fatal error.
uint32_t RunNativeCode(Addr entry, const uint16_t* words, int count);
// Instructions emulated by every native call so far (for the benchmarks).
uint64_t NativeInstructionCount();
