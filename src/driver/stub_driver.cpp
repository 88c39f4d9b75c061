// Placeholder until the driver lands.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include "driver/driver.h"
uint16_t gOptionFlags;
volatile sig_atomic_t gBreakPending;
void FatalError(const char* m) { if (m) fprintf(stderr, "%s\n", m); exit(1); }
void ErrorPrefix(const char* t) { fputs(t, stderr); }
void ErrorFormat(const char* f, ...) { va_list a; va_start(a, f); vfprintf(stderr, f, a); va_end(a); }
void ExitProgram(int s) { exit(s); }
void DOSBreakHandler() {}
void WriteFunctionStackReport() {}
int QebMain(int, char**) { return 0; }
