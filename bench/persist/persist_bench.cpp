// The document store's cost beside the disk: saves and loads per second of
// one 1 KB document through the file backend and the key-value backend,
// side by side with what each does underneath on the same bytes: a plain
// write, fsync and rename of a file (and a plain read), and raw LevelDB
// puts and gets. The gap between a store and its floor is the store's own
// work: name checks, JSON encoding and decoding, locks.
//
// Figures are wall time (the saves wait on the disk). Files go below the
// system's temporary folder (TMPDIR picks the disk). Run pinned to two
// cores that nothing else uses, e.g. `taskset -c 6,7 bench_persist
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/leveldb_persist.h"
#include "zarvo/schema/native_type.h"

namespace persist_bench {

namespace persist = quillnest::persist;

// A typical small state document: a few scalars, a list and a body of text,
// about 1 KB of JSON.
struct AgentState {
  std::string id;
  std::string title;
  std::int64_t turns = 0;
  bool paused = false;
  std::vector<std::string> tags;
  std::string notes;
};
ZARVO_RECORD(AgentState, "bench", ZARVO_FIELD(id, "ID", R"(json:"id")"), ZARVO_FIELD(title, "Title", R"(json:"title")"),
             ZARVO_FIELD(turns, "Turns", R"(json:"turns")"), ZARVO_FIELD(paused, "Paused", R"(json:"paused")"),
             ZARVO_FIELD(tags, "Tags", R"(json:"tags")"), ZARVO_FIELD(notes, "Notes", R"(json:"notes")"));

AgentState Document() {
  AgentState s{"0190f3a1c2d34e5f8a9b0c1d2e3f4a5b",
               "Refactor the settings loader",
               42,
               false,
               {"backend", "settings", "review"},
               ""};
  std::string json = persist::Encode(zarvo::transport::ConstValueRef::Of(s)).value();
  s.notes.assign(1024 - json.size(), 'n');
  return s;
}

const std::string& Bytes() {
  static const std::string bytes = persist::Encode(zarvo::transport::ConstValueRef::Of(Document())).value();
  return bytes;
}

// A fresh folder per benchmark, removed afterwards.
class Folder {
 public:
  explicit Folder(const char* name) {
    path_ = (std::filesystem::temp_directory_path() / fmt::format("qn-bench-persist-{}-{}", name, ::getpid())).string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Done(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Bytes().size()));
}

// File backend ---------------------------------------------------------------

void BM_FSSave(benchmark::State& state) {
  Folder dir("fs-save");
  persist::FSPersist store(dir.path());
  const AgentState doc = Document();
  for (auto _ : state) {
    if (!store.Save("agent/a1", doc)) state.SkipWithError("save failed");
  }
  Done(state);
}
BENCHMARK(BM_FSSave)->UseRealTime();

void BM_WriteRename(benchmark::State& state) {
  Folder dir("write-rename");
  const std::string path = dir.path() + "/a1.json";
  const std::string tmp = path + ".tmp";
  const std::string& bytes = Bytes();
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) state.SkipWithError("write-rename failed");
  }
  Done(state);
}
BENCHMARK(BM_WriteRename)->UseRealTime();

void BM_FSLoad(benchmark::State& state) {
  Folder dir("fs-load");
  persist::FSPersist store(dir.path());
  (void)store.Save("agent/a1", Document());
  AgentState out;
  for (auto _ : state) {
    if (!store.Load("agent/a1", out)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(out);
  }
  Done(state);
}
BENCHMARK(BM_FSLoad)->UseRealTime();

void BM_FileRead(benchmark::State& state) {
  Folder dir("file-read");
  const std::string path = dir.path() + "/a1.json";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(Bytes().data(), 1, Bytes().size(), f);
  std::fclose(f);
  std::string out;
  char buf[4096];
  for (auto _ : state) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(out);
  }
  Done(state);
}
BENCHMARK(BM_FileRead)->UseRealTime();

// Key-value backend ----------------------------------------------------------

void BM_LevelDBSave(benchmark::State& state) {
  Folder dir("ldb-save");
  auto store = persist::OpenLevelDBPersist(dir.path() + "/db").value();
  const AgentState doc = Document();
  for (auto _ : state) {
    if (!store->Save("agent/a1", doc)) state.SkipWithError("save failed");
  }
  (void)store->Close();
  Done(state);
}
BENCHMARK(BM_LevelDBSave)->UseRealTime();

std::unique_ptr<leveldb::DB> OpenRaw(const std::string& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (!leveldb::DB::Open(options, dir, &db).ok()) return nullptr;
  return std::unique_ptr<leveldb::DB>(db);
}

void BM_RawLevelDBPut(benchmark::State& state) {
  Folder dir("ldb-put");
  auto db = OpenRaw(dir.path() + "/db");
  const std::string key = "d:agent/a1";
  for (auto _ : state) {
    if (!db->Put(leveldb::WriteOptions(), key, Bytes()).ok()) state.SkipWithError("put failed");
  }
  Done(state);
}
BENCHMARK(BM_RawLevelDBPut)->UseRealTime();

void BM_LevelDBLoad(benchmark::State& state) {
  Folder dir("ldb-load");
  auto store = persist::OpenLevelDBPersist(dir.path() + "/db").value();
  (void)store->Save("agent/a1", Document());
  AgentState out;
  for (auto _ : state) {
    if (!store->Load("agent/a1", out)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(out);
  }
  (void)store->Close();
  Done(state);
}
BENCHMARK(BM_LevelDBLoad)->UseRealTime();

void BM_RawLevelDBGet(benchmark::State& state) {
  Folder dir("ldb-get");
  auto db = OpenRaw(dir.path() + "/db");
  const std::string key = "d:agent/a1";
  (void)db->Put(leveldb::WriteOptions(), key, Bytes());
  std::string out;
  for (auto _ : state) {
    if (!db->Get(leveldb::ReadOptions(), key, &out).ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(out);
  }
  Done(state);
}
BENCHMARK(BM_RawLevelDBGet)->UseRealTime();

// The store's own work without any I/O: encoding and decoding the document.
void BM_EncodeDecode(benchmark::State& state) {
  const AgentState doc = Document();
  AgentState out;
  for (auto _ : state) {
    auto bytes = persist::Encode(zarvo::transport::ConstValueRef::Of(doc));
    (void)persist::Decode(*bytes, zarvo::transport::ValueRef::Of(out));
    benchmark::DoNotOptimize(out);
  }
  Done(state);
}
BENCHMARK(BM_EncodeDecode)->UseRealTime();

}  // namespace persist_bench
