// Placeholder until the builder lands.
#include "pkgbuild/pkgbuild.h"
