// run.cpp - running programs as a user would, for the end-to-end tests.
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input) {
  // A program that exits before reading all its input closes the pipe: the
  // write then fails with EPIPE instead of ending the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) abort();
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // the program starts as it would from a shell
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]); close(out[1]); close(err[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  RunResult r;
  size_t written = 0;
  if (input.empty()) { close(in[1]); in[1] = -1; }
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) { if (errno == EINTR) continue; abort(); }
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += w;
        if (w < 0 || written == input.size()) { close(in[1]); in[1] = -1; }
        continue;
      }
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        if (fds[i].fd == out[0]) outOpen = false; else errOpen = false;
      } else {
        (fds[i].fd == out[0] ? r.out : r.err).append(buf, k);
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]); close(err[0]);
  r.status = WaitForStatus(pid);
  return r;
}

void ExecQeb(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(QEB_BINARY)};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(QEB_BINARY, argv.data());
  _exit(127);
}

int WaitForStatus(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With QEB_PLAIN_BINARY set (the differential run of the end-to-end tests),
// every run is made by the machine built without its fast paths as well, as
// given and at several heap sizes with the collector's report on, and any
// difference in output, messages or status fails the test. The run as given
// by qeb comes last, so that the files it writes are what the test reads.
static bool Differs(const RunResult& a, const RunResult& b) {
  return a.out != b.out || a.err != b.err || a.status != b.status;
}

static void ShowDifference(const std::vector<std::string>& args, const RunResult& a, const RunResult& b) {
  std::string line;
  for (auto& g : args) line += " " + g;
  ADD_FAILURE() << "qeb and qeb without fast paths differ on" << line << "\n--- fast (status " << a.status
                << ")\n" << a.out << a.err << "\n--- plain (status " << b.status << ")\n" << b.out << b.err;
}

RunResult RunQeb(const std::vector<std::string>& args, const std::string& input) {
  const char* plain = getenv("QEB_PLAIN_BINARY");
  if (!plain) return RunProgram(QEB_BINARY, args, input);
  for (const char* heap : {"8192", "16384", "1048576"}) {
    std::vector<std::string> more = args;
    more.insert(more.end(), {"-G", "-H", heap});
    RunResult a = RunProgram(QEB_BINARY, more, input), b = RunProgram(plain, more, input);
    if (Differs(a, b)) ShowDifference(more, a, b);
  }
  RunResult b = RunProgram(plain, args, input), a = RunProgram(QEB_BINARY, args, input);
  if (Differs(a, b)) ShowDifference(args, a, b);
  return a;
}

std::string TempDir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/qebtest.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    static std::string rm = "rm -rf " + dir;
    atexit([] { if (system(rm.c_str())) {} });
  }
  return dir;
}

std::string WritePackage(const pkgbuild::Package& pkg, pkgbuild::Value partFrame,
                         const std::string& name) {
  std::string path = TempDir() + "/" + name;
  if (!pkg.WriteFile(path, partFrame)) abort();
  return path;
}

std::string WriteFileBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = TempDir() + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string ScriptPackage(pkgbuild::Package& pkg, const pkgbuild::Assembler& code,
                          const std::vector<pkgbuild::Value>& literals,
                          const std::vector<std::string>& locals, const std::string& name) {
  return WritePackage(pkg, pkg.InstallScript(code.Finish(), literals, locals), name);
}

std::string ToolPath(const std::string& tool) {
  std::string qeb = QEB_BINARY;
  return qeb.substr(0, qeb.rfind('/') + 1) + tool;
}

std::string CompileInTempDir(const std::string& name, const std::string& source,
                             const std::vector<std::string>& options) {
  if (chdir(TempDir().c_str()) != 0) ADD_FAILURE() << "chdir";
  std::ofstream(name + ".ns") << source;
  std::vector<std::string> args = options;
  for (const std::string& a : {std::string("-o"), name + ".pkg", name + ".ns"}) args.push_back(a);
  RunResult c = RunProgram(ToolPath("nsc"), args);
  EXPECT_EQ(c.status, 0) << c.err;
  return name + ".pkg";
}
