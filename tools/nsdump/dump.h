// dump.h - the text form of a package: header, parts, every object of each
// part in order, and each function object's bytecode disassembled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsdump {

// The whole listing of a package file's bytes. Never fails: what cannot be
// decoded is said so in the listing. *ok is false when something could not be.
std::string DumpPackage(const std::vector<uint8_t>& file, bool* ok);

// The listing of one instruction stream; literals and slot names annotate
// operands when given (empty otherwise).
std::string Disassemble(const std::vector<uint8_t>& code, const std::vector<std::string>& literals,
                        const std::vector<std::string>& slotNames);

}  // namespace nsdump
