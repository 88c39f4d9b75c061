// heap_fixture.cpp - a fresh address space and heap for unit tests.
#include "support/heap_fixture.h"

std::vector<Ref> gTestRoots;
int gTestRefreshCount = 0;

static void VisitTestRoots() { AddRoots(gTestRoots.data(), uint32_t(gTestRoots.size())); }

static void CountRefresh() { gTestRefreshCount++; }

void ResetHeap(uint32_t size) {
  InitAddressSpace();
  ReleaseBlocks();
  Addr block = AllocateBlock(uint64_t(size) + 8);
  InitHeap(AlignUp8(block), size);
  gObject.refStack.top = -1;
  gTestRoots.clear();
  gTestRefreshCount = 0;
  gObject.optionFlags = 0;
  AddRootProvider(VisitTestRoots);
  gObject.refreshCachedPointers = CountRefresh;
}

Ref NewArray(uint32_t slots, Ref cls, Ref fill) {
  PushRef(cls);
  PushRef(fill);
  Addr p = AllocateObject(slots * 4, kKindArray);
  fill = PopRef();
  ClassWord(p) = PopRef();
  for (uint32_t i = 0; i < slots; i++) SlotAt(p, i) = fill;
  return AddressToRef(p);
}

Ref NewBinary(uint32_t length, Ref cls, uint8_t fill) {
  PushRef(cls);
  Addr p = AllocateObject(length, kKindBinary);
  ClassWord(p) = PopRef();
  memset(ObjectData(p), fill, length);
  return AddressToRef(p);
}

Ref NewMap(Ref supermap, std::initializer_list<const char*> tags) {
  PushRef(supermap);
  Ref map = NewArray(uint32_t(tags.size()) + 1, IntToRef(2));
  supermap = PopRef();
  SlotAt(RefToAddress(map), 0) = supermap;
  uint32_t i = 1;
  for (const char* t : tags) {
    PushRef(map);
    Ref sym = MakeSymbol(t);
    map = PopRef();
    SlotAt(RefToAddress(map), i++) = sym;
  }
  return map;
}

Ref NewFrame(std::initializer_list<std::pair<const char*, Ref>> slots) {
  std::vector<const char*> names;
  for (auto& s : slots) names.push_back(s.first);
  size_t base = gTestRoots.size();
  for (auto& s : slots) gTestRoots.push_back(s.second);  // shelter the values
  Ref map = kNil;
  {
    PushRef(kNil);
    Addr m = AllocateObject(uint32_t(names.size() + 1) * 4, kKindArray);
    ClassWord(m) = IntToRef(2);
    for (size_t i = 0; i <= names.size(); i++) SlotAt(m, uint32_t(i)) = kNil;
    PopRef();
    map = AddressToRef(m);
    for (size_t i = 0; i < names.size(); i++) {
      PushRef(map);
      Ref sym = MakeSymbol(names[i]);
      map = PopRef();
      SlotAt(RefToAddress(map), uint32_t(i + 1)) = sym;
    }
  }
  PushRef(map);
  Addr f = AllocateObject(uint32_t(names.size()) * 4, kKindFrame);
  map = PopRef();
  ClassWord(f) = map;
  for (size_t i = 0; i < names.size(); i++) SlotAt(f, uint32_t(i)) = gTestRoots[base + i];
  gTestRoots.resize(base);
  return AddressToRef(f);
}
