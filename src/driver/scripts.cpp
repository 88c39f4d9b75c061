// scripts.cpp - the install and remove scripts of each package: the part
// frame, theForm, the script frame, and the send that starts each script.
#include "driver/driver.h"
#include "interp/interp.h"
#include "package/package.h"

// The part frame: slot 0 of the package's root object. A root that is no
// array or frame, or a part frame that is no frame, ends the program.
static Ref PartFrame(int i) {
  Ref root = AddressToRef(gPackages.records[i].dataBase);
  if ((!IsArray(root) && !IsFrame(root)) || SlotCount(RefToAddress(root)) < 1)
    FatalError("StartInstallScript: package root object is not an array or frame");
  Ref part = GetArrayElement(root, 0);
  if (!IsFrame(part)) FatalError("StartInstallScript: package part frame is not a frame");
  return part;
}

// theForm among the part frame's own slots; NIL when absent.
static Ref TheForm(Ref part) {
  Ref sym = MakeSymbol("theForm");  // package objects never move: part stays valid
  return FindSlot(part, sym);
}

void StartInstallScript(int i) {
  gObject.refStack.top = -1;
  Ref part = PartFrame(i);
  PushRef(kNil);
  PushRef(IntToRef(2));
  InsMakeArray(1);
  InsMakeFrame(0);
  gPackages.records[i].scriptFrame = PopRef();
  Ref form = TheForm(part);
  if (form == kNil) {
    PushRef(part);
    PushRef(gPackages.records[i].scriptFrame);
    PushRef(part);
    PushRef(MakeSymbol("devInstallScript"));
    PushFunction(kSend, 2);
  } else {
    PushRef(gPackages.records[i].scriptFrame);
    PushRef(form);
    PushRef(MakeSymbol("_QEBInstallScript"));
    PushFunction(kSend, 1);
  }
}

bool StartRemoveScript(int i) {
  gObject.refStack.top = -1;
  Ref part = PartFrame(i);
  Ref form = TheForm(part);
  PushRef(gPackages.records[i].scriptFrame);
  PushRef(form == kNil ? part : form);
  PushRef(MakeSymbol(form == kNil ? "devRemoveScript" : "_QEBRemoveScript"));
  PushFunction(kSendIfDefined, 1);
  return gInterp.functionStack.top == 0;
}
