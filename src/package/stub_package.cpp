// Placeholder until the loader lands.
#include "package/package.h"
Packages gPackages;
void InstallPackage(const char*) { FatalError("InstallPackage: not built"); }
void InitPackages() {}
