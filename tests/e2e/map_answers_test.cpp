// Remembered slot answers for frame maps in the heap: a lookup is answered,
// the frame's private map is changed in place by a script, and the same
// lookup must see the change.
#include <gtest/gtest.h>

#include <functional>

#include "support/run.h"

namespace {

using pkgbuild::Assembler;
using pkgbuild::Package;
using pkgbuild::Value;

// The script's literals, by position.
enum : uint16_t { kMap, kA, kB, kC, kF, kM, kGetVariable, kPrint, kReplaceObject, kSetLength };

void PrintVariable(Assembler& a, uint16_t name) {  // Print(GetVariable(f, name))
  a.FindVar(kF);
  a.Push(name);
  a.Push(kGetVariable);
  a.Call(2);
  a.Push(kPrint);
  a.Call(1);
  a.Pop();
}

// f := {a: 1} made from a map in the package, then f.b := 2 gives f a
// private map in the heap; m := the iterator's current map (element 6) of
// f, which is that map. Prints f's a, b and c, runs change, prints them again.
RunResult RunChange(const std::function<void(Assembler&)>& change) {
  Package pkg;
  std::vector<Value> lits = {pkg.FrameMap({"a"}), pkg.Symbol("a"),          pkg.Symbol("b"),
                             pkg.Symbol("c"),     pkg.Symbol("f"),          pkg.Symbol("m"),
                             pkg.Symbol("GetVariable"), pkg.Symbol("Print"), pkg.Symbol("ReplaceObject"),
                             pkg.Symbol("SetLength")};
  Assembler a;
  a.PushConstant(1 << 2);
  a.Push(kMap);
  a.MakeFrame(1);
  a.FindAndSetVar(kF);
  a.FindVar(kF);
  a.Push(kB);
  a.PushConstant(2 << 2);
  a.SetPath(0);
  a.FindVar(kF);
  a.PushRef(kNil);  // deeply
  a.FreqFunc(kFqfnNewIterator);
  a.PushConstant(6 << 2);
  a.FreqFunc(kFqfnAref);
  a.FindAndSetVar(kM);
  for (uint16_t name : {kA, kB, kC}) PrintVariable(a, name);
  change(a);
  for (uint16_t name : {kA, kB, kC}) PrintVariable(a, name);
  a.PushRef(kNil);
  a.Return();
  return RunQeb({ScriptPackage(pkg, a, lits, {"f", "m"})});
}

}  // namespace

// Each way a package can change a heap map in place: a store into the map
// (reached through an iterator), the replacement of a tag symbol, a shorter
// map. The answers before the change are remembered; those after must be
// what a scan of the changed map gives.
TEST(MapAnswers, HeapMapChangedInPlace) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> change;
    const char* after;
  };
  const Case cases[] = {
      {"set-aref on the map: tag b becomes c",
       [](Assembler& a) {
         a.FindVar(kM);
         a.PushConstant(2 << 2);
         a.Push(kC);
         a.FreqFunc(kFqfnSetAref);
         a.Pop();
       },
       "1\nNIL\n2\n"},
      {"set-aref on the map: the two tags swap",
       [](Assembler& a) {
         a.FindVar(kM);
         a.PushConstant(1 << 2);
         a.Push(kB);
         a.FreqFunc(kFqfnSetAref);
         a.Pop();
         a.FindVar(kM);
         a.PushConstant(2 << 2);
         a.Push(kA);
         a.FreqFunc(kFqfnSetAref);
         a.Pop();
       },
       "2\n1\nNIL\n"},
      {"set-aref on the map, then f.b := 5 adds a slot b",
       [](Assembler& a) {
         a.FindVar(kM);
         a.PushConstant(2 << 2);
         a.Push(kC);
         a.FreqFunc(kFqfnSetAref);
         a.Pop();
         a.FindVar(kF);
         a.Push(kB);
         a.PushConstant(5 << 2);
         a.SetPath(0);
       },
       "1\n5\n2\n"},
      {"ReplaceObject of the tag symbol b by c",
       [](Assembler& a) {
         a.Push(kB);
         a.Push(kC);
         a.Push(kReplaceObject);
         a.Call(2);
         a.Pop();
       },
       "1\nNIL\n2\n"},
      // the tags of a map name the frame's last slots: a now names slot 1
      {"SetLength drops the map's last tag",
       [](Assembler& a) {
         a.FindVar(kM);
         a.PushConstant(2 << 2);
         a.Push(kSetLength);
         a.Call(2);
         a.Pop();
       },
       "2\nNIL\nNIL\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunChange(c.change);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, std::string("1\n2\nNIL\n") + c.after) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// An assignment by name from a method of f after the map changed: b is no
// longer f's, so b := 5 makes a local of the method and leaves f's slots.
TEST(MapAnswers, AssignmentAfterTheMapChanged) {
  Package pkg;
  Assembler m;
  m.PushConstant(5 << 2);
  m.FindAndSetVar(0);
  m.PushRef(kNil);
  m.Return();
  pkgbuild::FunctionSpec spec;
  spec.instructions = m.Finish();
  spec.literals = {pkg.Symbol("b")};
  Value method = pkg.Function(spec);

  std::vector<Value> lits = {pkg.FrameMap({"a"}), pkg.Symbol("a"),          pkg.Symbol("b"),
                             pkg.Symbol("c"),     pkg.Symbol("f"),          pkg.Symbol("m"),
                             pkg.Symbol("GetVariable"), pkg.Symbol("Print"), method};
  const uint16_t kMethod = 8;
  Assembler a;
  a.PushConstant(1 << 2);
  a.Push(kMap);
  a.MakeFrame(1);
  a.FindAndSetVar(kF);
  a.FindVar(kF);  // f.m := method, then f.b := 2: the map is [_, a, m, b]
  a.Push(kM);
  a.Push(kMethod);
  a.SetPath(0);
  a.FindVar(kF);
  a.Push(kB);
  a.PushConstant(2 << 2);
  a.SetPath(0);
  PrintVariable(a, kB);
  a.FindVar(kF);  // set-aref(iterator's map, 3, 'c)
  a.PushRef(kNil);
  a.FreqFunc(kFqfnNewIterator);
  a.PushConstant(6 << 2);
  a.FreqFunc(kFqfnAref);
  a.PushConstant(3 << 2);
  a.Push(kC);
  a.FreqFunc(kFqfnSetAref);
  a.Pop();
  a.FindVar(kF);  // f:m()
  a.Push(kM);
  a.Send(0);
  a.Pop();
  PrintVariable(a, kB);
  PrintVariable(a, kC);
  a.PushRef(kNil);
  a.Return();
  RunResult r = RunQeb({ScriptPackage(pkg, a, lits, {"f"})});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "2\nNIL\n2\n");
  EXPECT_EQ(r.status, 0);
}
