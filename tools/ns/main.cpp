// main.cpp - ns [options] [FILE | - | -e CODE] [args...]
// Runs NewtonScript source on the machine in this process, as qeb runs the
// package that nsc would make of it, or reads, runs and prints one input
// after another (the interactive loop).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "driver/driver.h"
#include "ns/input.h"
#include "ns/session.h"

namespace {

struct Settings {
  cli::Action action = cli::Action::kRun;
  bool interactive = false, strict = false, gc = false;
  const char* heapSize = nullptr;  // -H, as qeb reads it
  const char* input = nullptr;     // -I
  const char* output = nullptr;    // -O
  bool haveCode = false;           // -e CODE
  std::string code;
  std::string path;  // FILE, "-" for standard input; empty: none
  std::vector<std::string> args;
};

// Every option, in the order the usage lists them. Options end at FILE, at
// "-", after -e CODE and after "--"; the words after them are the script's.
const cli::Option<Settings> kOptions[] = {
    {"-e", nullptr, "CODE", "run CODE (the options end here)",
     [](Settings& s, const char* a) { s.haveCode = true, s.code = a; }},
    {"-i", nullptr, nullptr, "the interactive loop, after FILE or CODE if one is given",
     [](Settings& s, const char*) { s.interactive = true; }},
    {"--strict", nullptr, nullptr, "qeb's limits: 16 activations, 32 Refs, a heap of 8192 bytes",
     [](Settings& s, const char*) { s.strict = true; }},
    {"-G", nullptr, nullptr, "report every garbage collection on standard error (qeb's G)",
     [](Settings& s, const char*) { s.gc = true; }},
    {"-H", nullptr, "heapSize", "heap size in bytes (qeb's H; 16777216 unless --strict)",
     [](Settings& s, const char* a) { s.heapSize = a; }},
    {"-I", nullptr, "filename", "the script's standard input from a file (qeb's I)",
     [](Settings& s, const char* a) { s.input = a; }},
    {"-O", nullptr, "filename", "the script's standard output to a file (qeb's O)",
     [](Settings& s, const char* a) { s.output = a; }},
    cli::kHelpOption<Settings>,
    cli::kVersionOption<Settings>,
};

const char kStdinName[] = "<stdin>";
const char kCodeName[] = "<command line>";

void Usage(FILE* out) {
  cli::PrintUsage(out,
                  "usage: ns [options] [FILE | - | -e CODE] [args...]\n"
                  "Runs NewtonScript source on the machine, as qeb runs the package nsc makes of\n"
                  "it; the words after the source are the script's vars.args. FILE - is standard\n"
                  "input. Without a source: the interactive loop on a terminal, else the source\n"
                  "from standard input.\n",
                  kOptions);
}

[[noreturn]] void UsageError(const std::string& message) {
  cli::UsageError("ns", message, Usage);
}

Settings ParseCommandLine(int argc, char** argv) {
  Settings s;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;  // FILE or "-"
    const cli::Option<Settings>* o = nullptr;
    for (const cli::Option<Settings>& candidate : kOptions)
      if (a == candidate.name || (candidate.alias && a == candidate.alias)) o = &candidate;
    if (!o) UsageError("unknown option " + a);
    const char* argument = nullptr;
    if (o->argument) {
      if (i + 1 >= argc) UsageError("option " + a + " needs an argument");
      argument = argv[++i];
    }
    o->apply(s, argument);
    if (s.haveCode) {
      i++;
      break;
    }
  }
  if (!s.haveCode && i < argc) s.path = argv[i++];
  for (; i < argc; i++) s.args.push_back(argv[i]);
  return s;
}

// The source in the file at path ("-": standard input); says why not.
bool ReadSource(const std::string& path, nsc::SourceFile* src) {
  src->name = path == "-" ? kStdinName : path;
  std::string reason;
  if (cli::ReadAll(path, &src->text, &reason)) return true;
  std::fprintf(stderr, "ns: cannot read %s: %s\n", src->name.c_str(), reason.c_str());
  return false;
}

// A stream of its own on a duplicate of fd, for the loop, before -I or -O
// reopens the standard one for the script.
FILE* KeepStream(int fd, const char* mode) {
  int copy = dup(fd);
  FILE* f = copy >= 0 ? fdopen(copy, mode) : nullptr;
  if (!f) {
    std::perror("ns");
    std::exit(1);
  }
  return f;
}

// The loop: reads lines until the end of input, runs each whole input.
int Loop(FILE* in, FILE* out, bool edit) {
  ns::OpenInput(in, out, edit);
  ns::Lines lines{kStdinName};
  std::string line;
  for (;;) {
    ResetBreak();
    ns::LineRead r = ns::ReadLine(lines.pending.empty() ? "> " : ">> ", &line);
    if (r == ns::LineRead::kEnd) break;
    if (r == ns::LineRead::kInterrupted) {
      if (edit) std::fputc('\n', out);
      ns::DropLines(lines);
      continue;
    }
    ns::AddLine(lines, &line);
  }
  ns::AddLine(lines, nullptr);
  if (edit) std::fputc('\n', out);  // the shell's prompt on a line of its own
  ns::CloseInput();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseCommandLine(argc, argv);
  if (cli::ShowInfo(s.action, "ns", Usage)) return 0;
  const ns::Limits& limits = s.strict ? ns::kStrictLimits : ns::kNsLimits;
  uint64_t heapSize = s.heapSize ? ParseHeapSize(s.heapSize) : limits.heapSize;
  bool haveSource = s.haveCode || !s.path.empty();
  bool loop = s.interactive || (!haveSource && isatty(0));
  nsc::SourceFile src;
  if (s.haveCode) {
    src = nsc::SourceFile{kCodeName, s.code};
  } else if (haveSource || !loop) {
    if (!ReadSource(s.path.empty() ? "-" : s.path, &src)) return 1;
    haveSource = true;
  }
  std::vector<uint8_t> package;
  if (!loop && !ns::Compile(src, true, &package)) return 1;

  ns::StartMachine(limits);
  if (s.gc) gObject.optionFlags |= kOptionGC;
  FILE* loopIn = loop && s.input ? KeepStream(0, "r") : stdin;
  FILE* loopOut = loop && s.output ? KeepStream(1, "w") : stdout;
  if (s.input && std::freopen(s.input, "r", stdin) == nullptr) FatalError("main: stdin == NULL");
  if (s.output && std::freopen(s.output, "w", stdout) == nullptr) FatalError("main: stdout == NULL");
  // Under --strict the machine starts exactly as qeb's: no vars.args.
  const std::vector<std::string>* args = s.strict ? nullptr : &s.args;
  if (!loop) ns::RunProgram(package, heapSize, args);

  if (!ns::BeginSession(heapSize, args)) return 1;
  if (haveSource) ns::RunInput(src.name, src.text, 1, true);
  return Loop(loopIn, loopOut, isatty(fileno(loopIn)) != 0);
}
