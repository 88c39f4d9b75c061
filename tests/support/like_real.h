// like_real.h - packages shaped like those real Newton developer tools made,
// built here so that a clone with nothing beside it still checks what the
// real ones bring to the loader; and the real ones, when they are there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// A package laid out as real ones are: a form part whose part frame holds
// app, text, icon and theForm; frame maps with 0 or 0x10 in their class
// word; magic pointers; many objects; every flags byte with its high bit set
// (0xC0, 0xC1, 0xC3). theForm's _QEBInstallScript prints its title, the
// right edge of its viewBounds and its appSymbol.
struct LikeRealPackage {
  std::vector<uint8_t> bytes;
  int objects = 0;  // objects in the data area
  int magic = 0;    // magic pointers in class words and slots
};
LikeRealPackage MakeLikeRealPackage(int step);
// What the install script of every LikeRealPackage prints.
extern const char kLikeRealOutput[];

// The directory holding the two real packages beside the clone, or "" when
// there is none (a clone on its own).
std::string RealPackagesDir();

// Skips the running test, saying why, when the real packages are not there.
#define SKIP_WITHOUT_REAL_PACKAGES()                                                              \
  if (RealPackagesDir().empty())                                                                  \
  GTEST_SKIP() << "no real packages beside this clone (" QEB_SHARED_DIR "/realpkgs); "           \
                  "the packages the tests build cover the same loader paths"
