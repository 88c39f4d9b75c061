// heap_fixture.h - a fresh address space and heap for unit tests, with a
// root list of the test's own and small makers of arrays and frames.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "object/object.h"

// Roots that tests keep: registered once as a root provider, emptied by
// ResetHeap. Cells may be read and written freely between allocations.
extern std::vector<Ref> gTestRoots;
// Calls of gObject.refreshCachedPointers since the last ResetHeap.
extern int gTestRefreshCount;

// Releases every block, obtains a heap of size bytes (heap start a multiple
// of 8), empties the Ref stack and the test roots, clears option G.
void ResetHeap(uint32_t size = 8192);

// Heap objects made the way the machine makes them; each may collect.
Ref NewArray(uint32_t slots, Ref cls = kNil, Ref fill = kNil);
Ref NewBinary(uint32_t length, Ref cls = kNil, uint8_t fill = 0);
// A frame map: class word the integer 2, then the supermap and the tags.
Ref NewMap(Ref supermap, std::initializer_list<const char*> tags);
// A frame with a fresh map (NIL supermap) naming the slots in order.
Ref NewFrame(std::initializer_list<std::pair<const char*, Ref>> slots);

// The stress build collects at every allocation and every growth: tests that
// count collections or rely on where unsheltered objects lie skip there.
#ifdef QEB_GC_STRESS
constexpr bool kGCStressBuild = true;
#else
constexpr bool kGCStressBuild = false;
#endif
#define SKIP_IN_GC_STRESS_BUILD() \
  if (kGCStressBuild) GTEST_SKIP() << "the stress build collects at every allocation"

// A fixture whose every test starts on a fresh heap of 8192 bytes.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetHeap(); }
};
