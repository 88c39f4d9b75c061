// session.cpp - source compiled in memory and run on the machine in this
// process: whole programs, the inputs of the interactive loop, and the
// traceback of source positions.
//
// A package reaches the machine as qeb's would, through InstallPackage, by
// the name of a memory file that holds its bytes. Every way out of the
// machine goes through ExitProgram, whose hook writes the traceback and
// then either returns (the process ends as qeb's would) or, while an input
// of the loop runs, jumps back to RunInput.
#include "ns/session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "interp/interp.h"
#include "package/package.h"
#include "pkgbuild/debuginfo.h"
#include "prims/prims.h"
#include "print/print.h"

namespace ns {

namespace {

// Traceback lines repeated more often than this in a row are counted, not
// written, so that a runaway recursion leaves a readable end.
constexpr int kRepeatsShown = 3;
// Longest name or file name taken from a debuggerInfo slot.
constexpr uint32_t kMaxNameLength = 256;
// The slots of an install script's argument frame before its locals:
// _nextArgFrame, _parent, _implementor, partFrame, scriptFrame.
constexpr uint32_t kInstallFrameSlots = 5;

struct {
  FILE* traceOut = stderr;
  int packageFile = -1;
  char packagePath[64] = "";
  sigjmp_buf* back = nullptr;  // set while an input of the loop runs
} gHost;

// The loop's state. chain is the argument frame of the last input that ran
// to its end with a variable of its own (a collector root); saved is the heap as it was before the
// running input, with the Refs that point into it (which are no roots: they
// belong to the saved bytes, not to the heap that runs).
struct {
  Ref chain = kNil;
  std::vector<uint8_t> saved;
  Heap savedHeap;
  Ref savedVars = kNil, savedFunctions = kNil, savedChain = kNil;
} gSession;

void VisitSessionRoots() { AddRoots(&gSession.chain, 1); }

void OnExit(int status) {
  if (status != 0) WriteTraceback(gHost.traceOut);
  fflush(nullptr);
  if (gHost.back) siglongjmp(*gHost.back, 1);
}

// ---------------------------------------------------------------------------
// The traceback
// ---------------------------------------------------------------------------

// The text of a string object, cut to kMaxNameLength characters.
std::string StringText(Ref s) {
  uint32_t n = std::min(StringLength(s), kMaxNameLength);
  std::string text(n + 1, '\0');
  StringToText(s, text.data(), n);
  text.resize(strlen(text.c_str()));
  return text;
}

// "file:line: in Name" for one entry. A function without a well-formed
// debuggerInfo slot has no position; its name is then the report's.
std::string EntryPosition(const FunctionEntry& e) {
  Ref fn = e.function;
  Ref info = IsFrame(fn) && SlotCount(RefToAddress(fn)) >= 6 ? GetArrayElement(fn, 5) : kNil;
  if (!IsArray(info) || SlotCount(RefToAddress(info)) < 3 || !IsString(GetArrayElement(info, 0)) ||
      !IsString(GetArrayElement(info, 1)) || !IsBinary(GetArrayElement(info, 2)))
    return std::string("<unknown>: in ") +
           (IsSymbol(e.name) ? SymbolNameText(e.name) : "function name unknown");
  Ref table = GetArrayElement(info, 2);
  std::vector<pkgbuild::LineEntry> lines;
  pkgbuild::DecodeLineTable(ObjectData(RefToAddress(table)), ObjectLength(RefToAddress(table)), &lines);
  uint32_t pc = e.nextPC > 0 ? e.nextPC - 1u : 0u;
  return StringText(GetArrayElement(info, 1)) + ":" + std::to_string(pkgbuild::LineForPC(lines, pc)) +
         ": in " + StringText(GetArrayElement(info, 0));
}

// ---------------------------------------------------------------------------
// Packages and the global frames
// ---------------------------------------------------------------------------

// Installs the package from its bytes, by the name of the memory file.
void LoadPackage(const std::vector<uint8_t>& bytes) {
  if (gHost.packageFile < 0) {
    gHost.packageFile = memfd_create("ns-package", 0);
    if (gHost.packageFile < 0) {
      perror("ns: memfd_create");
      exit(1);
    }
    snprintf(gHost.packagePath, sizeof gHost.packagePath, "/proc/self/fd/%d", gHost.packageFile);
  }
  if (ftruncate(gHost.packageFile, 0) != 0 ||
      pwrite(gHost.packageFile, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
    perror("ns: writing the package");
    exit(1);
  }
  InstallPackage(gHost.packagePath);
}

// vars.args: an array of the strings, of the class that the machine's own
// arrays name (a heap symbol spelled otherwise would change how later
// symbols of that name print). None when args is null.
void SetScriptArgs(const std::vector<std::string>* given) {
  if (!given) return;
  const std::vector<std::string>& args = *given;
  Addr a = AllocateObject(uint32_t(4 * args.size()), kKindArray);
  for (uint32_t i = 0; i < args.size(); i++) SlotAt(a, i) = kNil;
  PushRef(AddressToRef(a));
  Ref cls = MakeSymbol("array");
  ClassWord(RefToAddress(gObject.refStack.cells[gObject.refStack.top])) = cls;
  for (uint32_t i = 0; i < args.size(); i++) {
    Ref s = MakeString(args[i].c_str());
    SetArrayElement(gObject.refStack.cells[gObject.refStack.top], i, s);
  }
  Ref name = MakeSymbol("args");
  SetSlot(gInterp.vars, name, PopRef());
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

void SaveHeap() {
  gSession.saved.assign(HostPtr(gObject.heap.start), HostPtr(gObject.heap.free));
  gSession.savedHeap = gObject.heap;
  gSession.savedVars = gInterp.vars;
  gSession.savedFunctions = gInterp.functions;
  gSession.savedChain = gSession.chain;
}

// The bytes of the heap change behind the machine's back, as native code
// changes them: the symbol index and every remembered answer are dropped.
void RestoreHeap() {
  gObject.heap = gSession.savedHeap;
  std::copy(gSession.saved.begin(), gSession.saved.end(), HostPtr(gObject.heap.start));
  gInterp.vars = gSession.savedVars;
  gInterp.functions = gSession.savedFunctions;
  gSession.chain = gSession.savedChain;
  NoteSymbolsChanged();
  NoteArraysWritten();
}

// How the value of an input that ends with node n is shown: never for a
// declaration, when it is not NIL for any other statement, always for an
// expression.
enum class Show { kNever, kUnlessNil, kAlways };
Show ShowFor(nsc::Node n) {
  switch (n) {
    case nsc::Node::Local:
    case nsc::Node::Constant:
    case nsc::Node::Global:
      return Show::kNever;
    case nsc::Node::Assign:
    case nsc::Node::If:
    case nsc::Node::While:
    case nsc::Node::Repeat:
    case nsc::Node::Loop:
    case nsc::Node::For:
    case nsc::Node::Foreach:
    case nsc::Node::Break:
    case nsc::Node::Return:
      return Show::kUnlessNil;
    default:
      return Show::kAlways;
  }
}

// The syntax tree of a source that compiled, for its last statement.
Show ShowForSource(const nsc::SourceFile& src) {
  std::vector<nsc::Token> tokens;
  nsc::Diagnostic err;
  if (!nsc::Lex(src, &tokens, &err)) return Show::kNever;
  std::unique_ptr<nsc::Ast> tree = nsc::Parse(src, tokens, &err);
  if (!tree || tree->kids.empty() || !tree->kids.back()) return Show::kNever;
  return ShowFor(tree->kids.back()->kind);
}

// Whether a compile error lies at the end of the text: a string or a
// comment still open there (both may hold line ends), or a parse that ran
// out of tokens.
bool EndsTooSoon(const nsc::SourceFile& src, const nsc::Diagnostic& d) {
  std::vector<nsc::Token> tokens;
  nsc::Diagnostic err;
  if (!nsc::Lex(src, &tokens, &err))
    return err.message == "unterminated string" || err.message == "unterminated comment";
  const nsc::Token& end = tokens.back();
  return d.line == end.line && d.col == end.col;
}

// Runs the package as an input of the loop: its install script linked to the
// chain; the value on the Ref stack at its end is shown as show says.
// False after a fatal error, with the heap as it was.
bool RunPackage(const std::vector<uint8_t>& bytes, Show show) {
  SaveHeap();
  sigjmp_buf back;
  volatile bool done = false;
  if (sigsetjmp(back, 1) == 0) {
    gHost.back = &back;
    LoadPackage(bytes);
    StartInstallScript(0);
    if (gInterp.functionStack.top == 0)
      SetArrayElement(gInterp.functionStack.entries[0].argFrame, 0, gSession.chain);
    InstructionLoop();
    // Nothing has allocated since the install script returned: its frame
    // and its value are still where it left them. A frame with no variable
    // beyond the script's own slots would only lengthen the chain.
    Ref frame = gInterp.functionStack.entries[0].argFrame;
    if (SlotCount(RefToAddress(frame)) > kInstallFrameSlots) gSession.chain = frame;
    Ref value = gObject.refStack.top >= 0 ? gObject.refStack.cells[gObject.refStack.top] : kNil;
    if (show == Show::kAlways || (show == Show::kUnlessNil && value != kNil)) {
      PrintObject(value, stdout, true);
      putc_unlocked('\n', stdout);
    }
    done = true;
  } else {
    RestoreHeap();
  }
  gHost.back = nullptr;
  gPackages = Packages{};
  ResetRun();
  fflush(stdout);
  return done;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

void StartMachine(const Limits& limits) {
  signal(SIGPIPE, SIG_IGN);  // as qeb: a write to a closed pipe fails instead
  InitAddressSpace();
  InitInterpreter();
  InitPrims();
  InitPackages();
  AddRootProvider(VisitSessionRoots);
  SetStackSizes(limits.functionEntries, limits.refCells);
  gInterp.functionStack.top = -1;
  gObject.optionFlags = 0;
  InstallBreakHandler();
  gObject.exitHook = OnExit;
}

void SetTracebackStream(FILE* out) { gHost.traceOut = out; }

void WriteTraceback(FILE* out) {
  int top = std::min(gInterp.functionStack.top, gInterp.functionStack.last);
  if (top < 0) return;
  fputs("\nTraceback:\n", out);
  std::string previous;
  int repeats = 0;
  auto flush = [&] {
    if (repeats > kRepeatsShown) fprintf(out, "(the line above %d more times)\n", repeats - kRepeatsShown);
  };
  for (int i = top; i >= 0; i--) {
    std::string line = EntryPosition(gInterp.functionStack.entries[i]);
    if (line == previous) {
      if (++repeats > kRepeatsShown) continue;
    } else {
      flush();
      previous = line;
      repeats = 1;
    }
    fprintf(out, "%s\n", line.c_str());
  }
  flush();
}

bool Compile(const nsc::SourceFile& src, bool prelude, std::vector<uint8_t>* bytes) {
  nsc::CompileOptions options;
  options.prelude = prelude;
  nsc::Diagnostic err;
  if (nsc::CompilePackage(src, nullptr, options, bytes, &err)) return true;
  fputs(nsc::FormatDiagnostic(err).c_str(), stderr);
  return false;
}

void RunProgram(const std::vector<uint8_t>& package, uint64_t heapSize,
                const std::vector<std::string>* args) {
  LoadPackage(package);
  PollBreak();
  ObtainHeap(heapSize);
  CreateGlobalFrames();
  SetScriptArgs(args);
  RunScripts();
}

const std::vector<uint8_t>& PreludePackage() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b;
    nsc::CompileOptions options;
    options.wholeLibrary = true;  // the inputs name library functions of their own
    nsc::Diagnostic err;
    if (!nsc::CompilePackage(nsc::SourceFile{"<prelude>", ""}, nullptr, options, &b, &err)) {
      fputs(nsc::FormatDiagnostic(err).c_str(), stderr);
      abort();
    }
    return b;
  }();
  return bytes;
}

bool BeginSession(uint64_t heapSize, const std::vector<std::string>* args) {
  gSession.chain = kNil;
  sigjmp_buf back;
  if (sigsetjmp(back, 1) != 0) {
    gHost.back = nullptr;
    ResetRun();
    return false;
  }
  gHost.back = &back;
  ObtainHeap(heapSize);
  CreateGlobalFrames();
  SetScriptArgs(args);
  gHost.back = nullptr;
  return RunPackage(PreludePackage(), Show::kNever);
}

Outcome RunInput(const std::string& name, const std::string& text, int firstLine, bool last) {
  nsc::SourceFile src{name, std::string(size_t(std::max(firstLine - 1, 0)), '\n') + text};
  std::vector<uint8_t> bytes;
  nsc::CompileOptions options;
  options.prelude = false;
  nsc::Diagnostic err;
  if (!nsc::CompilePackage(src, nullptr, options, &bytes, &err)) {
    if (!last && EndsTooSoon(src, err)) return Outcome::kIncomplete;
    fputs(nsc::FormatDiagnostic(err).c_str(), stderr);
    return Outcome::kCompileError;
  }
  return RunPackage(bytes, ShowForSource(src)) ? Outcome::kDone : Outcome::kFailed;
}

void DropLines(Lines& lines) {
  lines.firstLine += lines.count;
  lines.count = 0;
  lines.pending.clear();
}

void AddLine(Lines& lines, const std::string* line) {
  if (line) {
    lines.pending += *line + "\n";
    lines.count++;
  }
  bool blank = lines.pending.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank && RunInput(lines.name, lines.pending, lines.firstLine, line == nullptr) == Outcome::kIncomplete)
    return;
  DropLines(lines);
}

}  // namespace ns
