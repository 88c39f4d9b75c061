// debuginfo.h - the source positions nsc records for each function it emits.
//
// A function object may carry a sixth slot, debuggerInfo, after the five the
// machine reads by position. Its value is an array of class debuggerInfo:
//   [0] the function's name, a string: the global function's or slot's name,
//       "<main>" for an install script, "<remove>" for a remove script,
//       "<anonymous>" otherwise;
//   [1] the source file's name, a string (one object shared by the package);
//   [2] the line table, a binary object of class lineTable.
// The line table maps instruction offsets to source lines: a sequence of
// entries, each the offset's increase over the previous entry (unsigned
// LEB128) and the line's change (signed, zigzag then LEB128), starting from
// offset 0 and line 0. An entry means: from this offset on, the instructions
// belong to this line, up to the next entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pkgbuild {

struct LineEntry {
  uint32_t pc = 0;
  int32_t line = 0;
};

// Entries must be in increasing pc order; entries that repeat the previous
// line are dropped.
std::vector<uint8_t> EncodeLineTable(const std::vector<LineEntry>& entries);

// False when the bytes are not a well-formed table (truncated number, offset
// going past 2^32, a line outside 0..2^31-1); out then holds what was read.
bool DecodeLineTable(const uint8_t* bytes, size_t size, std::vector<LineEntry>* out);

// The line of the instruction that starts at or covers pc: the line of the
// last entry whose offset is <= pc, or 0 when there is none.
int32_t LineForPC(const std::vector<LineEntry>& entries, uint32_t pc);

}  // namespace pkgbuild
