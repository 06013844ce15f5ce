// The installed-files set is built once at start and asked on every exec.
#include <benchmark/benchmark.h>

#include "investigate/inventory.h"

namespace {

// Shaped like dpkg -L output: directories and files, some repeated.
std::string FakeInventory(size_t lines) {
  std::string out;
  // 48 bytes cover the longest line at 300,000 lines:
  // "/usr/share/doc/package-2499/file-299999.txt" and its newline take 44, so appending never
  // reallocates.
  out.reserve(lines * 48);
  for (size_t i = 0; i < lines; ++i) {
    size_t pkg = i / 120;
    // Each block of 120 lines opens with the same "/." entry, so 300,000 lines hold 2,500 copies
    // of it and 299,500 distinct files.
    if (i % 120 == 0) {
      out += "/.\n";
    } else {
      out += "/usr/share/doc/package-" + std::to_string(pkg) + "/file-" + std::to_string(i) + ".txt\n";
    }
  }
  return out;
}

void BM_BuildInstalledFiles(benchmark::State& state) {
  const std::string text = FakeInventory(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    dorvane::InstalledFiles f = dorvane::BuildInstalledFiles(text);
    benchmark::DoNotOptimize(f.paths.size());
  }
  // Items are input lines, repeats included, not the paths kept.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildInstalledFiles)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_IsInstalled(benchmark::State& state) {
  const dorvane::InstalledFiles f = dorvane::BuildInstalledFiles(FakeInventory(300000));
  const std::string hit = "/usr/share/doc/package-1200/file-144001.txt";
  const std::string miss = "/opt/unowned/bin/dropper-that-no-package-installed";
  bool wantHit = state.range(0) == 1;
  const std::string& path = wantHit ? hit : miss;
  // Checked before timing, so a changed fixture reports an error instead of timing the other
  // outcome.
  if (dorvane::IsInstalled(f, path) != wantHit) state.SkipWithError("fixture does not hold the path");
  for (auto _ : state) benchmark::DoNotOptimize(dorvane::IsInstalled(f, path));
}
BENCHMARK(BM_IsInstalled)->Arg(1)->Arg(0)->ArgNames({"hit"})->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
