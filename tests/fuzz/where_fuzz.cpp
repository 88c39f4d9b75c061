// where_fuzz.cpp - nsdump on arbitrary input. Input that does not start as a
// package is a function-stack report, placed in the source by a package that
// nsc compiles once from a fixed program (global functions, a closure, a
// method, the prelude). Input that does is a package: listed whole, listed
// with one function and without the library, and placing a fixed report.
#include <string>
#include <string_view>
#include <vector>

#include "nsc/nsc.h"
#include "nsdump/dump.h"

namespace {

const char kSource[] = R"NS(
global Helper(x) begin
  local y := x + 1;
  y := y & "s";
  Inner(y)
end;
global Inner(s) begin
  s[100]
end;
local f := func(a)
  Helper(a);
local o := {m: func(z) f(z), n: func() inherited:m(1)};
functions.G := func(n) if n > 0 then G(n - 1) else o:m(n);
G(3);
)NS";

const char kReport[] =
    "Aref: string index out of bounds\n\nFunction stack:\n"
    "0: devInstallScript (next PC = 0x1F)\n1: m (next PC = 0x3)\n"
    "2: function name unknown (next PC = 0x3)\n3: Helper (next PC = 0xF)\n"
    "4: Inner (next PC = 0x5)\n";

const std::vector<nsdump::FunctionInfo>& FixedFunctions() {
  static const std::vector<nsdump::FunctionInfo> functions = [] {
    nsc::SourceFile src{"where.ns", kSource};
    std::vector<uint8_t> bytes;
    nsc::Diagnostic err;
    if (!nsc::CompilePackage(src, nullptr, {}, &bytes, &err)) __builtin_trap();
    return nsdump::Functions(bytes);
  }();
  return functions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (nsdump::IsPackage(bytes)) {
    bool ok;
    (void)nsdump::DumpPackage(bytes, &ok);
    (void)nsdump::DumpPackage(bytes, &ok, {"m", true});
    (void)nsdump::Where(nsdump::Functions(bytes), kReport);
  } else {
    (void)nsdump::Where(FixedFunctions(), std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
