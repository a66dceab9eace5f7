// The card store over a wiki folder of 5,000 small cards, beside its floor.
//
// BM_ListFirstScan lists a fresh store (the folder scan, every file read,
// decoded and its status repaired; target: within 1 s) and BM_ListCached a
// store that has listed once (copies from memory; target: within 20 ms);
// BM_PlainReadAll reads the same 5,000 files with nothing else, the floor of
// both. BM_OutsideEdit replaces one card file the way an editor saves and
// waits until the watcher has patched the cached list (counter "rescans"
// must stay 0), beside BM_UncachedGet, one read of one card into a store
// that has not cached it.
//
// Files go below the system's temporary folder (TMPDIR picks the disk); the
// first scan reads from the page cache after the first repetition. Run
// pinned to two idle cores, e.g. `taskset -c 6,7 bench_cards
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/cards/cardstore_fs.h"

namespace cards_bench {

namespace cards = quillnest::cards;
namespace fs = std::filesystem;

constexpr int kCards = 5000;

std::string CardID(int i) { return fmt::format("note/{:04d}", i); }

// About 400 bytes: front matter with tags and a small data block, a short
// body; every tenth card carries a status alias that reading repairs.
std::string CardText(int i, std::string_view body) {
  return fmt::format(
      "---\nid: {}\ntype: task\ntags: [bench, t{}]\nstatus: {}\npriority: medium\n"
      "created: \"2026-12-27T08:00:00Z\"\nmodified: \"2026-12-27T08:00:00Z\"\n"
      "data:\n  owner: 'someone'\n  inputs: [a, b, c]\n---\n\n{}\n",
      CardID(i), i % 7, i % 10 == 0 ? "In Progress" : "todo", body);
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The wiki folder, filled once for the whole program and removed at exit.
class Wiki {
 public:
  Wiki() {
    path_ = (fs::temp_directory_path() / fmt::format("qn-bench-cards-{}", ::getpid()) / "wiki").string();
    fs::remove_all(fs::path(path_).parent_path());
    fs::create_directories(path_);
    const std::string body(240, 'b');
    for (int i = 0; i < kCards; ++i) {
      const std::string file = path_ + "/" + cards::CardFileName(CardID(i));
      WriteFile(file, CardText(i, body));
      files_.push_back(file);
    }
  }
  ~Wiki() { fs::remove_all(fs::path(path_).parent_path()); }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

Wiki& TheWiki() {
  static Wiki wiki;
  return wiki;
}

cards::FSCardStoreOptions Unwatched() {
  return cards::FSCardStoreOptions{.ops = cards::RealCardFileOps(), .watch = false};
}

void BM_PlainReadAll(benchmark::State& state) {
  const Wiki& wiki = TheWiki();
  std::array<char, 16384> buf;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& file : wiki.files()) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainReadAll)->Unit(benchmark::kMillisecond);

void BM_ListFirstScan(benchmark::State& state) {
  const Wiki& wiki = TheWiki();
  for (auto _ : state) {
    cards::FSCardStore store(wiki.path(), Unwatched());
    auto list = store.List();
    if (!list || list->size() != static_cast<std::size_t>(kCards)) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListFirstScan)->Unit(benchmark::kMillisecond);

void BM_ListCached(benchmark::State& state) {
  cards::FSCardStore store(TheWiki().path(), Unwatched());
  if (!store.List()) state.SkipWithError("list failed");
  for (auto _ : state) {
    auto list = store.List();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rescans"] = static_cast<double>(store.GlobCount() - 1);
}
BENCHMARK(BM_ListCached)->Unit(benchmark::kMillisecond);

void BM_UncachedGet(benchmark::State& state) {
  auto store = std::make_unique<cards::FSCardStore>(TheWiki().path(), Unwatched());
  int i = 0;
  for (auto _ : state) {
    // Each id is read once; a store that has read them all is replaced.
    if (i == kCards) {
      state.PauseTiming();
      store = std::make_unique<cards::FSCardStore>(TheWiki().path(), Unwatched());
      i = 0;
      state.ResumeTiming();
    }
    auto card = store->Get(CardID(i++));
    if (!card) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(card);
  }
}
BENCHMARK(BM_UncachedGet)->Unit(benchmark::kMicrosecond);

void BM_OutsideEdit(benchmark::State& state) {
  const Wiki& wiki = TheWiki();
  cards::FSCardStore store(wiki.path());
  if (!store.Watching()) state.SkipWithError("no watcher");
  std::atomic<std::uint64_t> patched{0};
  store.SetInvalidateCallback([&](std::string_view) { patched.fetch_add(1, std::memory_order_release); });
  if (!store.List()) state.SkipWithError("list failed");
  const std::string body(240, 'e');
  const std::string file = wiki.files()[7];
  const std::string part = wiki.path() + "/edit.part";
  std::uint64_t seen = 0;
  for (auto _ : state) {
    WriteFile(part, CardText(7, body + std::to_string(seen)));
    fs::rename(part, file);
    ++seen;
    while (patched.load(std::memory_order_acquire) < seen) std::this_thread::yield();
  }
  state.counters["rescans"] = static_cast<double>(store.GlobCount() - 1);
  store.Close();
  WriteFile(file, CardText(7, std::string(240, 'b')));
}
BENCHMARK(BM_OutsideEdit)->Unit(benchmark::kMicrosecond);

}  // namespace cards_bench
