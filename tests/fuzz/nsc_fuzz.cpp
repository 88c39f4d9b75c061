// nsc_fuzz.cpp - arbitrary source text through the compiler; what compiles
// is then run by the machine, so that source-level mutations reach it too.
#include <string>
#include <vector>

#include "machine.h"
#include "nsc/nsc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nsc::SourceFile src{"fuzz.ns", std::string(reinterpret_cast<const char*>(data), size)};
  nsc::CompileOptions options;
  std::vector<uint8_t> bytes;
  nsc::Diagnostic err;
  if (nsc::CompilePackage(src, nullptr, options, &bytes, &err)) {
    RunMachineOn(bytes.data(), bytes.size(), RunMode::kRun);
  } else {
    (void)nsc::FormatDiagnostic(err);
  }
  return 0;
}
