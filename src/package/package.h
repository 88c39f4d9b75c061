// package.h - Newton package files ("package0"): loading and relocation.
#pragma once

#include "object/object.h"

constexpr int MaxPackages = 7;  // the machine's table of loaded packages

struct PackageRecord {
  Addr block = 0;        // the memory obtained for the package
  Addr dataBase = 0;     // where the data area lies; the root object is there
  uint32_t dataLength = 0;
  Ref scriptFrame = kNil;  // made by the install script, a collector root
};
struct Packages {
  PackageRecord records[MaxPackages];
  int count = 0;
  const char* loadName = "";  // the file being loaded, for the messages
};
extern Packages gPackages;

// Loads, checks and relocates one package and appends its record.
void InstallPackage(const char* name);
// Registers the script frames as roots.
void InitPackages();
// Forgets every loaded package (their blocks go with ReleaseBlocks).
void ResetPackages();
