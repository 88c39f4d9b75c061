// dump.h - the text form of a package: header, parts, every object of each
// part in order, and each function object's bytecode disassembled with the
// source positions nsc recorded; and the placing of a function-stack report
// in the source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkgbuild/debuginfo.h"

namespace nsdump {

struct DumpOptions {
  std::string function;    // when given: only the functions of this name (case ignored)
  bool noLibrary = false;  // leave out the library functions and the objects only they use
};

// The file has a package header: the signature "package" and room for the fixed part.
bool IsPackage(const std::vector<uint8_t>& file);

// The whole listing of a package file's bytes. Never fails: what cannot be
// decoded is said so in the listing. *ok is false when something could not be.
std::string DumpPackage(const std::vector<uint8_t>& file, bool* ok, const DumpOptions& options = {});

// The listing of one instruction stream; literals and slot names annotate
// operands when given (empty otherwise).
std::string Disassemble(const std::vector<uint8_t>& code, const std::vector<std::string>& literals,
                        const std::vector<std::string>& slotNames);

// A function object of a package, with its debuggerInfo when it has one.
struct FunctionInfo {
  uint32_t at = 0;  // file offset of the function's frame
  std::vector<uint8_t> code;
  std::vector<std::string> symbols;  // per literal: the symbol's name, or ""
  bool hasDebugInfo = false;
  std::string name, file;
  std::vector<pkgbuild::LineEntry> lines;
  // Linked in by the compiler: its file is a name in angle brackets.
  bool Library() const { return file.size() >= 2 && file.front() == '<' && file.back() == '>'; }
};

// Every function object of the package, in file order.
std::vector<FunctionInfo> Functions(const std::vector<uint8_t>& file);

// The instruction of a function that ends exactly at pc: its opcode (-1 when
// no instruction ends there) and the symbol that the instruction before it
// pushes ("" when it pushes none): a call's function name, a send's message.
struct CallSite {
  int op = -1;
  std::string name;
};
CallSite CallSiteAt(const FunctionInfo& f, uint32_t pc);

// The report with "file:line: in Name" after each entry of its function-stack
// sections, placed by the given functions (of one package or of several);
// other lines unchanged.
std::string Where(const std::vector<FunctionInfo>& functions, std::string_view report);

}  // namespace nsdump
