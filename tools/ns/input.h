// input.h - the lines of the interactive loop: edited with libedit (history
// included) when the input is a terminal, plain reads otherwise.
#pragma once

#include <cstdio>
#include <string>

namespace ns {

enum class LineRead {
  kLine,         // a line, without its end
  kEnd,          // end of input (Ctrl-D on an empty line)
  kInterrupted,  // Ctrl-C: the line so far is dropped
};

// Reads from in, with prompts and editing on out when edit is set.
void OpenInput(FILE* in, FILE* out, bool edit);
// The next line; prompt is shown only when editing.
LineRead ReadLine(const char* prompt, std::string* line);
// Gives the terminal back.
void CloseInput();

}  // namespace ns
