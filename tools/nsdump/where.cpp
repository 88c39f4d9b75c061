// where.cpp - places the entries of qeb's function-stack report in the
// source, by the debuggerInfo of a package's functions.
//
// A report section is the line "Function stack:" and the entry lines that
// follow it, "N: NAME (next PC = 0xX)", the oldest activation first. NAME is
// the symbol the function was reached by (a global function's or message's
// name, devInstallScript for the install script) or "function name unknown"
// for a function called as a value. The instruction an entry was executing
// is the one that ends at its next PC.
//
// An entry's candidates are the functions with source positions whose code
// has an instruction ending at next PC. Each of these tests narrows them to
// the candidates that pass it, when some do:
// - the recorded name is NAME (devInstallScript is "<main>", devRemoveScript
//   "<remove>"); for "function name unknown", the function is neither a
//   library function nor a script (those are reached by name);
// - below the top, the instruction is a call, send, resend, invoke or
//   primitive (a primitive may call a global function, as the comparisons
//   call the string orderings);
// - it is the one that started the entry above: a call, send or resend of
//   that entry's name, an invoke when that entry has none, or a primitive.
// One candidate left gives "file:line: in Name"; several give one such line
// each, marked as one of several.
#include <strings.h>

#include <cstdio>

#include "interp/interp.h"
#include "nsdump/dump.h"

namespace nsdump {

namespace {

struct Entry {
  std::string name;  // empty for "function name unknown"
  uint32_t nextPC = 0;
};

// "N: NAME (next PC = 0xX)" with N decimal and X 1 to 4 upper-case hex digits.
bool ParseEntry(std::string_view line, Entry* e) {
  size_t colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos || colon > 9) return false;
  for (size_t i = 0; i < colon; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  static constexpr std::string_view kPC = " (next PC = 0x";
  size_t at = line.rfind(kPC);
  if (at == std::string_view::npos || at < colon + 2 || line.back() != ')') return false;
  std::string_view hex = line.substr(at + kPC.size(), line.size() - 1 - at - kPC.size());
  if (hex.empty() || hex.size() > 4) return false;
  uint32_t pc = 0;
  for (char c : hex) {
    if (c >= '0' && c <= '9') pc = pc * 16 + uint32_t(c - '0');
    else if (c >= 'A' && c <= 'F') pc = pc * 16 + uint32_t(c - 'A' + 10);
    else return false;
  }
  std::string_view name = line.substr(colon + 2, at - colon - 2);
  e->name = name == "function name unknown" ? "" : std::string(name);
  e->nextPC = pc;
  return true;
}

bool NameMatches(const FunctionInfo& f, const std::string& name) {
  if (strcasecmp(name.c_str(), "devInstallScript") == 0) return f.name == "<main>";
  if (strcasecmp(name.c_str(), "devRemoveScript") == 0) return f.name == "<remove>";
  return strcasecmp(f.name.c_str(), name.c_str()) == 0;
}

// Keeps the candidates that pass, unless none would.
template <typename Test>
void Prefer(std::vector<const FunctionInfo*>* list, Test test) {
  std::vector<const FunctionInfo*> kept;
  for (const FunctionInfo* f : *list)
    if (test(*f)) kept.push_back(f);
  if (!kept.empty()) *list = std::move(kept);
}

bool IsCall(int op) { return op >= kOpCall && op <= kOpResendIfDefined; }

// The places of entry e; callee is the entry above it, or null for the top.
std::string Place(const std::vector<FunctionInfo>& functions, const Entry& e, const Entry* callee,
                  const std::string& eol) {
  std::vector<const FunctionInfo*> list;
  for (const FunctionInfo& f : functions)
    if (f.hasDebugInfo && (e.nextPC == 0 ? !f.code.empty() : CallSiteAt(f, e.nextPC).op >= 0))
      list.push_back(&f);
  if (!e.name.empty()) Prefer(&list, [&](const FunctionInfo& f) { return NameMatches(f, e.name); });
  // A function called as a value: the library's and the scripts are reached by name.
  if (e.name.empty())
    Prefer(&list, [](const FunctionInfo& f) {
      return !f.Library() && f.name != "<main>" && f.name != "<remove>";
    });
  if (callee) {
    Prefer(&list, [&](const FunctionInfo& f) {
      CallSite site = CallSiteAt(f, e.nextPC);
      return IsCall(site.op) || site.op == kOpFreqFunc;
    });
    Prefer(&list, [&](const FunctionInfo& f) {
      CallSite site = CallSiteAt(f, e.nextPC);
      if (site.op == kOpFreqFunc) return true;
      if (callee->name.empty()) return site.op == kOpInvoke;
      return IsCall(site.op) && strcasecmp(site.name.c_str(), callee->name.c_str()) == 0;
    });
  }
  if (list.empty()) return "(no function of the package has an instruction ending at this next PC)" + eol;
  uint32_t pc = e.nextPC == 0 ? 0 : e.nextPC - 1;
  std::vector<std::string> places;
  for (const FunctionInfo* f : list) {
    char line[16];
    snprintf(line, sizeof line, ":%d", pkgbuild::LineForPC(f->lines, pc));
    std::string place = f->file + line + ": in " + f->name;
    bool seen = false;
    for (const std::string& p : places) seen |= p == place;
    if (!seen) places.push_back(place);
  }
  if (places.size() == 1) return places[0] + eol;
  constexpr size_t kShown = 10;
  std::string out;
  for (size_t i = 0; i < places.size() && i < kShown; ++i)
    out += places[i] + " (one of " + std::to_string(places.size()) + " candidates)" + eol;
  if (places.size() > kShown)
    out += "(and " + std::to_string(places.size() - kShown) + " more candidates)" + eol;
  return out;
}

}  // namespace

std::string Where(const std::vector<FunctionInfo>& functions, std::string_view report) {
  std::vector<std::string_view> lines;
  while (!report.empty()) {
    size_t nl = report.find('\n');
    lines.push_back(report.substr(0, nl == std::string_view::npos ? report.size() : nl + 1));
    report.remove_prefix(lines.back().size());
  }
  // Each line without its end, and the end itself.
  auto split = [](std::string_view l, std::string* eol) {
    size_t n = l.size();
    if (n && l[n - 1] == '\n') --n;
    if (n && l[n - 1] == '\r') --n;
    *eol = std::string(l.substr(n));
    if (eol->empty()) *eol = "\n";
    return l.substr(0, n);
  };
  std::string out, eol;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (split(lines[i], &eol) != "Function stack:") continue;
    std::vector<Entry> entries;
    Entry e;
    size_t first = i + 1;
    while (first + entries.size() < lines.size() &&
           ParseEntry(split(lines[first + entries.size()], &eol), &e))
      entries.push_back(e);
    for (size_t k = 0; k < entries.size(); ++k) {
      std::string_view line = lines[first + k];
      out += line;
      split(line, &eol);
      if (line.back() != '\n') out += eol;
      out += Place(functions, entries[k], k + 1 < entries.size() ? &entries[k + 1] : nullptr, eol);
    }
    i += entries.size();
  }
  return out;
}

}  // namespace nsdump
