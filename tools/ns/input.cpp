// input.cpp - line input for the interactive loop.
//
// The user-break handler is installed without SA_RESTART, so Ctrl-C at the
// prompt makes the blocked read fail with EINTR: libedit then answers no
// line with a count of -1, and a plain read fails with that error.
#include "ns/input.h"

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
} gInput;

const char* Prompt(EditLine*) { return gInput.prompt; }

}  // namespace

void OpenInput(FILE* in, FILE* out, bool edit) {
  gInput.in = in;
  if (!edit) return;
  gInput.el = el_init("ns", in, out, stderr);
  if (gInput.el == nullptr) return;  // no terminal after all: plain reads
  gInput.history = history_init();
  HistEvent ev;
  history(gInput.history, &ev, H_SETSIZE, kHistorySize);
  history(gInput.history, &ev, H_SETUNIQUE, 1);
  el_set(gInput.el, EL_EDITOR, "emacs");
  el_set(gInput.el, EL_PROMPT, Prompt);
  el_set(gInput.el, EL_HIST, history, gInput.history);
  el_source(gInput.el, nullptr);  // the user's ~/.editrc, if any
}

LineRead ReadLine(const char* prompt, std::string* line) {
  line->clear();
  if (gInput.el) {
    gInput.prompt = prompt;
    int count = 0;
    const char* text = el_gets(gInput.el, &count);
    if (text == nullptr || count <= 0) {
      if (count < 0 && errno == EINTR) {
        el_reset(gInput.el);
        return LineRead::kInterrupted;
      }
      return LineRead::kEnd;
    }
    line->assign(text, size_t(count));
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (line->find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(gInput.history, &ev, H_ENTER, line->c_str());
    }
    return LineRead::kLine;
  }
  for (;;) {
    int c = getc(gInput.in);
    if (c == EOF) {
      if (ferror(gInput.in) && errno == EINTR) {
        clearerr(gInput.in);
        return LineRead::kInterrupted;
      }
      return line->empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return LineRead::kLine;
    line->push_back(char(c));
  }
}

void CloseInput() {
  if (gInput.el) el_end(gInput.el);
  if (gInput.history) history_end(gInput.history);
  gInput.el = nullptr;
  gInput.history = nullptr;
}

}  // namespace ns
