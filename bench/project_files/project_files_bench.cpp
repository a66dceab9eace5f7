// The project's file walks over large trees, each beside a reference tool
// run in the same program.
//
// BM_ListTree lists a tree of 100,000 files with depth -1 (the listing stops
// at its 5,000-entry cap; target: within 60 ms) beside BM_FindHead,
// `find . | head -n 5000`. BM_GlobGo globs **/*.go over a tree with a
// .gitignore and 4,000 .go files (target: within 1.5x `fdfind -e go` and
// 400 ms warm) beside BM_FdGo when fdfind is installed. BM_GrepRare walks
// the text corpus in files mode for a token that no file holds (target:
// within 1.2x `rg -l`) beside BM_RgRare when rg is installed and BM_GnuGrepRare
// (`grep -rl`); BM_GrepCommon searches a token every file holds with the
// default head limit (target: within 50 ms), as the walk stops once the
// limit is spent.
//
// BM_EditOneLine edits one line of a 100 MB text file as "project.edit"
// does (read, match, line diff, replace the file through a flushed
// temporary sibling; target: within 1.2x, the change reported as one line)
// beside BM_SedOneLine, GNU `sed -i` of the next line. BM_ReadTail reads the
// last 2,000 lines of that file as "project.read" with Tail 2000 does, its
// line total kept from the first read (target: within 2x) beside
// BM_TailLines, `tail -n 2000`; BM_ReadTailCounting is a first read, which
// counts the file's lines. BM_Export500 packs a 500 MB tree that compresses
// below 50 MiB as "project.archive_export" does (tar.gz into a temporary
// file, read back, base64; target: within 1.3x) beside BM_TarCzf, `tar czf`
// of the same tree.
//
// The corpus is made once below the system's temporary folder (TMPDIR picks
// the disk): QN_BENCH_GREP_FILES text files of 10 KB each (100,000, about
// 1 GB, for the target figure; 10,000 by default). Run pinned to two idle
// cores, e.g. `taskset -c 6,7 bench_project_files --benchmark_repetitions=5`.
// The reference tools run as processes of their own, so they are timed by
// the wall clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/fileops/archive_pack.h"
#include "pkg/fileops/edit_match.h"
#include "pkg/fileops/listing.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/fileops/search.h"
#include "pkg/archive/tar_writer.h"
#include "zarvo/base/text.h"

namespace project_files_bench {

namespace files = quillnest::fileops;
namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

int GrepFiles() {
  const char* n = std::getenv("QN_BENCH_GREP_FILES");
  return n != nullptr ? std::atoi(n) : 10000;
}

bool Have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// Runs a shell command in `dir` and drops its output.
void Run(const std::string& dir, const std::string& command) {
  const std::string line = fmt::format("cd '{}' && {} >/dev/null 2>&1", dir, command);
  benchmark::DoNotOptimize(std::system(line.c_str()));
}

// The three trees, made once for the program and removed at exit.
class Trees {
 public:
  Trees() {
    root_ = (fs::temp_directory_path() / fmt::format("qn-bench-files-{}", ::getpid())).string();
    fs::create_directories(root_);
    for (int d = 0; d < 100; ++d) {
      const std::string dir = fmt::format("{}/list/d{:03}", root_, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) WriteFile(fmt::format("{}/f{:04}.txt", dir, f), "");
    }
    WriteFile(Glob() + "/.gitignore", "gen/\n*.tmp\n");
    for (int d = 0; d < 40; ++d) {
      const std::string dir = fmt::format("{}/pkg/p{:02}", Glob(), d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        WriteFile(fmt::format("{}/f{:03}.go", dir, f), "package p\n");
        WriteFile(fmt::format("{}/f{:03}.md", dir, f), "");
      }
    }
    fs::create_directories(Glob() + "/gen");
    for (int f = 0; f < 1000; ++f) WriteFile(fmt::format("{}/gen/g{:03}.go", Glob(), f), "");
    std::string text;
    while (text.size() < 10 * 1024) text += "the quick brown fox jumps over the lazy dog common\n";
    const int n = GrepFiles();
    for (int d = 0; d < (n + 999) / 1000; ++d) {
      const std::string dir = fmt::format("{}/grep/d{:03}", root_, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000 && d * 1000 + f < n; ++f) WriteFile(fmt::format("{}/f{:04}.txt", dir, f), text);
    }
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string List() const { return root_ + "/list"; }
  std::string Glob() const { return root_ + "/glob"; }
  std::string Grep() const { return root_ + "/grep"; }

 private:
  std::string root_;
};

// An object of static duration, so its trees are removed at exit.
const Trees& Tree() {
  static const Trees kTrees;
  return kTrees;
}

void BM_ListTree(benchmark::State& state) {
  (void)Tree();  // made before the timed loop
  files::ListOptions o;
  o.depth = -1;
  o.skip = files::BuildSkipSet("", false);
  for (auto _ : state) benchmark::DoNotOptimize(files::ListDir(Tree().List(), o));
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond);

void BM_FindHead(benchmark::State& state) {
  for (auto _ : state) Run(Tree().List(), "find . | head -n 5000");
}
BENCHMARK(BM_FindHead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobGo(benchmark::State& state) {
  files::WalkOptions o;
  o.skip = files::BuildSkipSet("", false);
  for (auto _ : state) benchmark::DoNotOptimize(files::GlobPattern(Tree().Glob(), "**/*.go", 0, o));
}
BENCHMARK(BM_GlobGo)->Unit(benchmark::kMillisecond);

void BM_FdGo(benchmark::State& state) {
  if (!Have("fdfind")) {
    state.SkipWithError("fdfind is not installed");
    return;
  }
  for (auto _ : state) Run(Tree().Glob(), "fdfind -e go");
}
BENCHMARK(BM_FdGo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Files mode as "project.grep" searches: one walk task and four workers,
// each file searched until its first hit, the walk stopped once the head
// limit is spent.
void GrepFilesMode(benchmark::State& state, const char* token, int head) {
  const re2::RE2 re(token);
  const re2::RE2 prefilter(std::string("(?m)") + token);
  files::WalkOptions o;
  o.skip = files::BuildSkipSet("", false);
  const files::GrepOptions g{.mode = "files", .prefilter = &prefilter};
  (void)Tree();  // made before the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(files::GrepTree(Tree().Grep(), {"*"}, 0, o, re, head, g));
}

void BM_GrepRare(benchmark::State& state) { GrepFilesMode(state, "zebra", 250); }
BENCHMARK(BM_GrepRare)->Unit(benchmark::kMillisecond);

void BM_GrepCommon(benchmark::State& state) { GrepFilesMode(state, "common", 250); }
BENCHMARK(BM_GrepCommon)->Unit(benchmark::kMillisecond);

void BM_RgRare(benchmark::State& state) {
  if (!Have("rg")) {
    state.SkipWithError("rg is not installed");
    return;
  }
  for (auto _ : state) Run(Tree().Grep(), "rg -l zebra");
}
BENCHMARK(BM_RgRare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuGrepRare(benchmark::State& state) {
  for (auto _ : state) Run(Tree().Grep(), "grep -rl zebra .");
}
BENCHMARK(BM_GnuGrepRare)->Unit(benchmark::kMillisecond)->UseRealTime();

// The large file of the changing calls and the export's tree, each made on
// first use, so a run filtered to the file's benchmarks writes no tree.
class Large {
 public:
  Large() {
    root_ = (fs::temp_directory_path() / fmt::format("qn-bench-change-{}", ::getpid())).string();
    fs::create_directories(root_);
    std::string text;
    text.reserve(100u << 20);
    for (int i = 0; text.size() < (100u << 20); ++i) {
      text += fmt::format("line {:07} the quick brown fox jumps over the lazy dog, value={}\n", i, i * 7 % 1000);
    }
    WriteFile(File(), text);
  }
  ~Large() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string File() const { return root_ + "/big.txt"; }
  std::string Root() const { return root_; }
  // 500 files of 1,000,000 bytes: log-like text that gzip takes to a few
  // tens of MB.
  std::string Tree() const {
    std::call_once(tree_made_, [this] {
      for (int d = 0; d < 10; ++d) {
        fs::create_directories(fmt::format("{}/tree/d{}", root_, d));
        for (int f = 0; f < 50; ++f) {
          std::string body;
          body.reserve(1000000);
          for (int n = 0; body.size() < 1000000; ++n) {
            body += fmt::format("2026-01-{:02} 12:{:02}:{:02} INFO worker-{} handled request {} in {} ms\n", n % 28 + 1,
                                n % 60, (n * 7) % 60, f % 8, d * 100000 + n, (n * 13) % 200);
          }
          body.resize(1000000);
          WriteFile(fmt::format("{}/tree/d{}/f{:02}.log", root_, d, f), body);
        }
      }
    });
    return root_ + "/tree";
  }

 private:
  std::string root_;
  mutable std::once_flag tree_made_;
};

// An object of static duration, so its 600 MB are removed at exit.
const Large& Big() {
  static const Large kLarge;
  return kLarge;
}

// Read as the edit reads: the size first, then the bytes in one go, into
// a string with room for the new text and the read that finds the end.
std::string ReadAll(const std::string& path, std::size_t room) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string out;
  out.reserve(size + 65536 + room);
  out.resize_and_overwrite(size + 65536, [fd](char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  ::close(fd);
  return out;
}

// Which way the next change of each benchmark's line goes; kept across
// runs. The edit and sed each change a line of their own: when they shared
// one, runs interleaved in random order found the line as the other had
// left it, the edit failed and skipped its run, and a skipped first
// repetition crashes the library's statistics.
bool edit_upper = false;
bool sed_upper = false;

void BM_EditOneLine(benchmark::State& state) {
  const std::string path = Big().File();
  bool& upper = edit_upper;
  for (auto _ : state) {
    const std::string from = upper ? "LINE 0700000 " : "line 0700000 ";
    const std::string to = upper ? "line 0700000 " : "LINE 0700000 ";
    std::string raw = ReadAll(path, to.size());
    auto out = files::ApplyEdit(std::move(raw), {.path = "big.txt", .old_string = from, .new_string = to});
    if (!out || out->additions != 1 || out->deletions != 1 || out->hunks.size() != 1 ||
        !files::ReplaceFile(path, out->content, 0644)) {
      state.SkipWithError("edit failed");
    }
    upper = !upper;
  }
}
BENCHMARK(BM_EditOneLine)->Unit(benchmark::kMillisecond);

void BM_SedOneLine(benchmark::State& state) {
  bool& upper = sed_upper;
  for (auto _ : state) {
    Run(Big().Root(), upper ? "sed -i 's/^LINE 0700001 /line 0700001 /' big.txt"
                            : "sed -i 's/^line 0700001 /LINE 0700001 /' big.txt");
    upper = !upper;
  }
}
BENCHMARK(BM_SedOneLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the line total kept across reads as the project's files wing keeps
// it, and (the first read of a file) counted each time.
void ReadTail(benchmark::State& state, files::LineCounts* counts) {
  const std::string path = Big().File();
  for (auto _ : state) {
    auto r = files::ReadLines(path, files::ReadWindow{.tail = 2000}, nullptr, counts);
    if (!r || r->num_lines != 2000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ReadTail(benchmark::State& state) {
  files::LineCounts counts;
  ReadTail(state, &counts);
}
BENCHMARK(BM_ReadTail)->Unit(benchmark::kMillisecond);

void BM_ReadTailCounting(benchmark::State& state) { ReadTail(state, nullptr); }
BENCHMARK(BM_ReadTailCounting)->Unit(benchmark::kMillisecond);

void BM_TailLines(benchmark::State& state) {
  (void)Big();
  for (auto _ : state) Run(Big().Root(), "tail -n 2000 big.txt");
}
BENCHMARK(BM_TailLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Export500(benchmark::State& state) {
  const std::string tmp = Big().Root() + "/export.tar.gz";
  (void)Big().Tree();  // made before the timed loop
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::int64_t total = 0;
    {
      quillnest::archive::TarWriter tw([fd](std::string_view b) -> zarvo::base::Status {
        if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return zarvo::base::Fail("write");
        return {};
      });
      if (!files::PackDirToTar(tw, Big().Tree(), "tree", total) || !tw.Close()) state.SkipWithError("pack failed");
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    benchmark::DoNotOptimize(::pread(fd, bytes.data(), bytes.size(), 0));
    ::close(fd);
    benchmark::DoNotOptimize(zarvo::base::Base64Encode(bytes));
    state.counters["compressed_MB"] = static_cast<double>(st.st_size) / 1e6;
  }
}
BENCHMARK(BM_Export500)->Unit(benchmark::kMillisecond);

void BM_TarCzf(benchmark::State& state) {
  (void)Big().Tree();
  for (auto _ : state) Run(Big().Root(), "tar czf tar.tar.gz tree");
}
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace project_files_bench
