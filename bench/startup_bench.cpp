// Start-up cost: qeb with options only against a process that does nothing,
// and the loading of a package of about 1 MiB.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "package/package.h"
#include "pkgbuild/pkgbuild.h"

namespace {

// Runs program with args, standard streams on /dev/null; answers the status.
int Spawn(const char* program, const std::vector<const char*>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A package of about 1 MiB: frames of strings, reals, symbols and arrays.
// Its part frame has no install script, so a run ends after the loading.
const std::string& BigPackage() {
  static std::string path;
  if (!path.empty()) return path;
  pkgbuild::Package pkg;
  std::vector<pkgbuild::Value> items;
  for (int i = 0; i < 6400; i++) {
    pkgbuild::Value s = pkg.String("item number " + std::to_string(i));
    pkgbuild::Value r = pkg.Real(i * 0.5);
    pkgbuild::Value y = pkg.Symbol("sym" + std::to_string(i));
    pkgbuild::Value a = pkg.Array(pkg.Symbol("array"), {s, r, y, pkgbuild::Value::Int(i)});
    items.push_back(pkg.Frame({{"name", s}, {"value", r}, {"tag", y}, {"all", a}}));
  }
  pkgbuild::Value list = pkg.Array(pkgbuild::Value::Nil(), items);
  path = "/tmp/qeb_startup_bench.pkg";
  pkg.WriteFile(path, pkg.Frame({{"list", list}}));
  return path;
}

void BM_True(benchmark::State& state) {
  for (auto _ : state) Spawn("/bin/true", {});
}
BENCHMARK(BM_True)->Unit(benchmark::kMicrosecond);

void BM_QebOptionsOnly(benchmark::State& state) {
  for (auto _ : state) Spawn(QEB_BINARY, {"-G"});
}
BENCHMARK(BM_QebOptionsOnly)->Unit(benchmark::kMicrosecond);

// The whole process: load the package, then end at its missing install script.
void BM_QebLoad1MiB(benchmark::State& state) {
  const char* path = BigPackage().c_str();
  for (auto _ : state) Spawn(QEB_BINARY, {path});
  FILE* f = fopen(path, "rb");
  fseek(f, 0, SEEK_END);
  state.SetBytesProcessed(int64_t(state.iterations()) * ftell(f));
  fclose(f);
}
BENCHMARK(BM_QebLoad1MiB)->Unit(benchmark::kMicrosecond);

// InstallPackage alone, in this process.
void BM_InstallPackage1MiB(benchmark::State& state) {
  const char* path = BigPackage().c_str();
  InitAddressSpace();
  for (auto _ : state) {
    ReleaseBlocks();
    gPackages.count = 0;
    InstallPackage(path);
  }
}
BENCHMARK(BM_InstallPackage1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
