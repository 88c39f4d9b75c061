// lines.cpp - line input for the interactive loop.
//
// The user-break handler is installed without SA_RESTART, so Ctrl-C at the
// prompt makes the blocked read fail with EINTR: libedit then answers no
// line with a count of -1, and a plain read fails with that error.
#include "ns/lines.h"

#include <histedit.h>

#include <cerrno>

namespace ns {

namespace {

constexpr int kHistorySize = 1000;

struct {
  FILE* in = stdin;
  EditLine* el = nullptr;
  History* history = nullptr;
  const char* prompt = "";
} gLines;

const char* Prompt(EditLine*) { return gLines.prompt; }

}  // namespace

void OpenLines(FILE* in, FILE* out, bool edit) {
  gLines.in = in;
  if (!edit) return;
  gLines.el = el_init("ns", in, out, stderr);
  if (gLines.el == nullptr) return;  // no terminal after all: plain reads
  gLines.history = history_init();
  HistEvent ev;
  history(gLines.history, &ev, H_SETSIZE, kHistorySize);
  history(gLines.history, &ev, H_SETUNIQUE, 1);
  el_set(gLines.el, EL_EDITOR, "emacs");
  el_set(gLines.el, EL_PROMPT, Prompt);
  el_set(gLines.el, EL_HIST, history, gLines.history);
  el_source(gLines.el, nullptr);  // the user's ~/.editrc, if any
}

LineRead ReadLine(const char* prompt, std::string* line) {
  line->clear();
  if (gLines.el) {
    gLines.prompt = prompt;
    int count = 0;
    const char* text = el_gets(gLines.el, &count);
    if (text == nullptr || count <= 0) {
      if (count < 0 && errno == EINTR) {
        el_reset(gLines.el);
        return LineRead::kInterrupted;
      }
      return LineRead::kEnd;
    }
    line->assign(text, size_t(count));
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (line->find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(gLines.history, &ev, H_ENTER, line->c_str());
    }
    return LineRead::kLine;
  }
  for (;;) {
    int c = getc(gLines.in);
    if (c == EOF) {
      if (ferror(gLines.in) && errno == EINTR) {
        clearerr(gLines.in);
        return LineRead::kInterrupted;
      }
      return line->empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return LineRead::kLine;
    line->push_back(char(c));
  }
}

void CloseLines() {
  if (gLines.el) el_end(gLines.el);
  if (gLines.history) history_end(gLines.history);
  gLines.el = nullptr;
  gLines.history = nullptr;
}

}  // namespace ns
