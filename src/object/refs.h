// refs.h - the Ref: its tags, the immediate constants and the object kinds.
// Shared by the machine and the tools that write or read packages.
#pragma once

#include <cstdint>

using Ref = uint32_t;   // a tagged 32-bit value
using Addr = uint32_t;  // an object address in QEB's own address space

// ---------------------------------------------------------------------------
// The Ref
//
//   31                               2  1 0
//  +----------------------------------+----+
//  |  value (30-bit two's complement)  | 00 |  integer: value << 2
//  |  object address + 1                   |  pointer (tag 01)
//  |  immediate bits                  | 10 |  NIL 0x2, TRUE 0x1A,
//  |                                  |    |  char: code << 4 | 6, symbol class 0x55552
//  |  foreign reference               | 11 |  magic pointer: never followed
//  +----------------------------------+----+
// ---------------------------------------------------------------------------

constexpr Ref kNil = 0x2;
constexpr Ref kTrue = 0x1A;
constexpr Ref kSymbolClass = 0x00055552;
constexpr int32_t kMinInt = -536870912;
constexpr int32_t kMaxInt = 536870911;

inline bool IsInteger(Ref r) { return (r & 3) == 0; }
inline bool IsPointerRef(Ref r) { return (r & 3) == 1; }
inline bool IsMagicPointer(Ref r) { return (r & 3) == 3; }
inline bool IsChar(Ref r) { return (r & 0xF) == 6; }

inline Ref IntToRef(int32_t n) { return static_cast<uint32_t>(n) << 2; }
inline int32_t RefToInt(Ref r) { return static_cast<int32_t>(r) >> 2; }
inline Ref MakeChar(uint32_t code) { return ((code & 0xFFFF) << 4) | 6; }
inline uint32_t CharCode(Ref r) { return (r >> 4) & 0xFFFF; }
inline Addr RefToAddress(Ref r) { return r - 1; }
inline Ref AddressToRef(Addr a) { return a + 1; }
inline Ref MakeMagicPointer(uint32_t index) { return (index << 2) | 3; }

// The kinds of object (the flags byte of an object's header, less the mark
// and scanned bits).
constexpr uint8_t kKindBinary = 0x40;
constexpr uint8_t kKindArray = 0x41;
constexpr uint8_t kKindFrame = 0x43;
