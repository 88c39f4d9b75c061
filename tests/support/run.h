// run.h - running programs as a user would, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "pkgbuild/pkgbuild.h"

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
};

// Runs program with args, feeding input on standard input.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "");
// In a child process after fork: replaces it with qeb and args.
[[noreturn]] void ExecQeb(const std::vector<std::string>& args);
// Waits for child pid: its exit status, or 128 + the signal that ended it.
int WaitForStatus(int pid);

// Runs qeb with args.
RunResult RunQeb(const std::vector<std::string>& args, const std::string& input = "");

// The path of a tool built beside qeb ("nsc", "nsdump", "ns").
std::string ToolPath(const std::string& tool);
// Writes source as name.ns in TempDir, which becomes the working directory
// (so the package records the file name name.ns), and compiles it with nsc
// and the options to name.pkg; answers the package's name.
std::string CompileInTempDir(const std::string& name, const std::string& source,
                             const std::vector<std::string>& options = {});

// A fresh directory for one test's files, removed at exit.
std::string TempDir();
// Writes a package (part frame in the root's slot 0) into TempDir; returns its path.
std::string WritePackage(const pkgbuild::Package& pkg, pkgbuild::Value partFrame,
                         const std::string& name = "test.pkg");
// Writes bytes to a file in TempDir; returns its path.
std::string WriteFileBytes(const std::string& name, const std::vector<uint8_t>& bytes);
std::string ReadFileText(const std::string& path);

// A package whose devInstallScript(partFrame, scriptFrame) runs the given code
// with the given literals (and locals), for the common end-to-end case.
std::string ScriptPackage(pkgbuild::Package& pkg, const pkgbuild::Assembler& code,
                          const std::vector<pkgbuild::Value>& literals,
                          const std::vector<std::string>& locals = {},
                          const std::string& name = "test.pkg");
