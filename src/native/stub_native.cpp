// Placeholder until native calls land.
#include "native/native.h"
Ref DOSCall8086Function(Ref, uint16_t) { FatalError("DOSCall8086Function: native code is not supported yet"); }
int ResolveNativeType(Ref) { return 0; }
bool CheckNativeParameterType(Ref, int) { return false; }
int ConvertNativeParameters(Ref, uint16_t*, uint16_t) { return 0; }
Ref NativeTypeToRef(uint32_t, int) { return kNil; }
Ref MakeHandle(uint32_t) { return kNil; }
bool IsHandle(Ref) { return false; }
uint32_t HandleValue(Ref) { return 0; }
void StopNativeCode() {}
