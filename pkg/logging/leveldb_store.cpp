// The key-value log store and its one-time import of day files.
#include "pkg/logging/leveldb_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/logging/day_files.h"
#include "pkg/logging/errors.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/sys_error.h"
#include "zarvo/transport/json.h"

namespace quillnest::logging {
namespace {

using zarvo::base::Error;
using zarvo::base::Fail;

// The value of a day marker: an empty JSON object.
struct DayMarker {};
ZARVO_RECORD(DayMarker, "logging");

constexpr std::size_t kImportMaxLine = 1024 * 1024;
constexpr std::size_t kImportFirstBuffer = 64 * 1024;

// The pieces of a "/"-separated name.
std::vector<std::string_view> Split(std::string_view name) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = name.find('/');
    out.push_back(name.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    name.remove_prefix(slash + 1);
  }
}

// Decodes the values of a scan (newest first) that decode, keeping those
// `keep` accepts, until `n` are held (n <= 0: all).
template <class Keep>
void TakeDecoded(const std::vector<persist::KV>& kvs, std::size_t n, std::vector<LogEntry>& out, Keep keep) {
  for (const persist::KV& kv : kvs) {
    if (n > 0 && out.size() >= n) return;
    LogEntry e;
    if (!zarvo::transport::UnmarshalJSON(kv.Value, e)) continue;
    if (!keep(e)) continue;
    out.push_back(std::move(e));
  }
}

}  // namespace

std::string EntryName(std::string_view day, std::int64_t seq) {
  return fmt::format("{}{}/{:08}", kEntryPrefix, day, seq);
}

LevelDBLogStore::LevelDBLogStore(std::shared_ptr<persist::Persist> db, std::string jsonl_dir)
    : db_(std::move(db)), jsonl_dir_(std::move(jsonl_dir)), last_flush_(std::chrono::steady_clock::now()) {}

LevelDBLogStore::~LevelDBLogStore() = default;

Result<std::shared_ptr<LevelDBLogStore>> LevelDBLogStore::Open(const std::string& data_dir) {
  persist::PersistConfig config;
  config.Backend = std::string(persist::kLevelDBBackend);
  config.DataDir = data_dir;
  config.Prefix = std::string(kLogStorePrefix);
  auto db = persist::New(config);
  if (!db) return Fail(Wrapped(msg::kOpenLevelDB, db.error()));
  const std::string jsonl = (std::filesystem::path(data_dir) / "logs" / "backend").string();
  auto [store, imported] = OpenOn(std::move(*db), jsonl);
  if (!imported) std::fputs(fmt::format(fmt::runtime(msg::kMigrationWarning), imported.error().Text()).c_str(), stderr);
  return store;
}

std::pair<std::shared_ptr<LevelDBLogStore>, Status> LevelDBLogStore::OpenOn(std::shared_ptr<persist::Persist> db,
                                                                            std::string jsonl_dir) {
  auto store = std::make_shared<LevelDBLogStore>(std::move(db), std::move(jsonl_dir));
  Status imported = store->Migrate();
  return {store, imported};
}

Status LevelDBLogStore::Write(const LogEntry& entry) {
  const std::string day = DayOf(entry.Timestamp, zarvo::base::Time::Now());
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Error(std::string(msg::kStoreClosed)));
  if (day != current_date_) {
    if (auto st = FlushLocked(); !st) return st;
    current_date_ = day;
    current_seq_ = LastSeqForDateLocked(day);
  }
  ++current_seq_;
  pending_.emplace_back(EntryName(day, current_seq_), entry);
  if (pending_.size() >= static_cast<std::size_t>(kLogFlushThreshold) ||
      std::chrono::steady_clock::now() - last_flush_ >= kLogFlushInterval) {
    return FlushLocked();
  }
  return {};
}

Status LevelDBLogStore::Flush() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

std::int64_t LevelDBLogStore::LastSeqForDateLocked(std::string_view day) {
  auto* scanner = persist::As<persist::PrefixScanner>(db_);
  if (scanner == nullptr) return 0;
  auto last = scanner->ScanPrefixReverse(fmt::format("{}{}/", kEntryPrefix, day), 1);
  if (!last || last->empty()) return 0;
  const auto parts = Split(last->front().Name);
  if (parts.size() < 4) return 0;
  std::int64_t seq = 0;
  auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), seq);
  if (ec != std::errc{} || end != parts[3].data() + parts[3].size()) return 0;
  return seq;
}

Status LevelDBLogStore::FlushLocked() {
  if (pending_.empty()) {
    last_flush_ = std::chrono::steady_clock::now();
    return {};
  }
  std::set<std::string> days;
  std::vector<persist::Doc> batch;
  batch.reserve(pending_.size() + 1);
  for (const auto& [name, entry] : pending_) {
    const auto parts = Split(name);
    if (parts.size() == 4) days.insert(std::string(parts[2]));
    batch.push_back(persist::Doc::Of(name, entry));
  }
  static const DayMarker kMarker;
  for (const std::string& day : days) batch.push_back(persist::Doc::Of(std::string(kDayMarkerPrefix) + day, kMarker));
  if (auto st = persist::SaveAll(*db_, batch); !st) return Fail(Wrapped(msg::kFlush, st.error()));
  pending_.clear();
  last_flush_ = std::chrono::steady_clock::now();
  return {};
}

Result<std::vector<LogEntry>> LevelDBLogStore::Tail(int n) {
  if (n <= 0) return std::vector<LogEntry>{};
  {
    std::lock_guard lk(mu_);
    (void)FlushLocked();
  }
  auto* scanner = persist::As<persist::PrefixScanner>(db_);
  if (scanner == nullptr) return Fail(Error(std::string(msg::kNoPrefixScanner)));
  auto kvs = scanner->ScanPrefixReverse(kEntryPrefix, n);
  if (!kvs) return Fail(Wrapped(msg::kTailScan, kvs.error()));
  std::vector<LogEntry> out;
  TakeDecoded(*kvs, 0, out, [](const LogEntry&) { return true; });
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<LogEntry>> LevelDBLogStore::QueryBefore(std::string_view cursor, int n) {
  if (n <= 0) return std::vector<LogEntry>{};
  {
    std::lock_guard lk(mu_);
    (void)FlushLocked();
  }
  auto* scanner = persist::As<persist::PrefixScanner>(db_);
  if (scanner == nullptr) return Fail(Error(std::string(msg::kNoPrefixScanner)));
  const std::string cursor_day = DayOf(cursor, zarvo::base::Time::Now());
  const auto below = [&](const LogEntry& e) { return e.Timestamp < cursor; };
  const std::size_t want = static_cast<std::size_t>(n);
  std::vector<LogEntry> out;  // newest first
  auto* lister = persist::As<persist::Lister>(db_);
  if (lister == nullptr) {
    auto kvs = scanner->ScanPrefixReverse(kEntryPrefix, 0);
    if (!kvs) return Fail(Wrapped(msg::kQueryBeforeScan, kvs.error()));
    TakeDecoded(*kvs, want, out, below);
  } else {
    auto names = lister->List(kDayMarkerPrefix);
    if (!names) return Fail(Wrapped(msg::kListDays, names.error()));
    std::vector<std::string> days;
    for (const std::string& name : *names) {
      if (name.starts_with(kDayMarkerPrefix)) days.push_back(name.substr(kDayMarkerPrefix.size()));
    }
    std::sort(days.rbegin(), days.rend());
    for (const std::string& day : days) {
      if (out.size() >= want) break;
      if (day > cursor_day) continue;
      const std::string prefix = fmt::format("{}{}/", kEntryPrefix, day);
      if (day == cursor_day) {
        auto kvs = scanner->ScanPrefixReverse(prefix, 0);
        if (kvs) TakeDecoded(*kvs, want, out, below);
      } else {
        auto kvs = scanner->ScanPrefixReverse(prefix, static_cast<int>(want - out.size()));
        if (kvs) TakeDecoded(*kvs, want, out, [](const LogEntry&) { return true; });
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status LevelDBLogStore::Cleanup(std::chrono::nanoseconds retention) {
  return CleanupAt(retention, zarvo::base::Time::Now());
}

Status LevelDBLogStore::CleanupAt(std::chrono::nanoseconds retention, const zarvo::base::Time& now) {
  const std::string cutoff = UTCDate(now.Add(-retention));
  auto* lister = persist::As<persist::Lister>(db_);
  if (lister == nullptr) return {};
  auto names = lister->List(kDayMarkerPrefix);
  if (!names) return Fail(Wrapped(msg::kListDaysForCleanup, names.error()));
  for (const std::string& name : *names) {
    if (!name.starts_with(kDayMarkerPrefix)) continue;
    const std::string day = name.substr(kDayMarkerPrefix.size());
    if (day >= cutoff) continue;
    (void)db_->Delete(std::string(kEntryPrefix) + day);
    (void)db_->Delete(name);
  }
  return {};
}

Status LevelDBLogStore::Close() {
  Status flushed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    flushed = FlushLocked();
  }
  if (auto* closer = persist::As<persist::Closer>(db_)) (void)closer->Close();
  return flushed;
}

Status LevelDBLogStore::Migrate() {
  bool migrated = false;
  if (auto st = db_->Load(kMigratedFlag, migrated); st) {
    if (migrated) return {};
  } else if (!st.error().Is(persist::ErrStateNotExist)) {
    return Fail(Wrapped(msg::kCheckMigrated, st.error()));
  }
  static const bool kTrue = true;
  struct stat st {};
  if (::stat(jsonl_dir_.c_str(), &st) != 0) {
    if (errno == ENOENT) return db_->Save(kMigratedFlag, kTrue);
    return Fail(Wrapped(msg::kStatJSONLDir, persist::SysError("stat", jsonl_dir_, errno)));
  }
  auto files = ListDayFiles(jsonl_dir_);
  if (!files) return Fail(Wrapped(msg::kReadJSONLDir, files.error()));
  std::map<std::string, std::int64_t> counters;
  for (const std::string& path : *files) {
    if (auto imported = MigrateFile(path, counters); !imported) {
      return Fail(Wrapped(msg::kMigrate, std::filesystem::path(path).filename().string(), imported.error()));
    }
  }
  static const DayMarker kMarker;
  for (const auto& [day, count] : counters) {
    if (auto saved = db_->Save(std::string(kDayMarkerPrefix) + day, kMarker); !saved) {
      return Fail(Wrapped(msg::kWriteDayMarker, day, saved.error()));
    }
  }
  return db_->Save(kMigratedFlag, kTrue);
}

Status LevelDBLogStore::MigrateFile(const std::string& path, std::map<std::string, std::int64_t>& counters) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(persist::SysError("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  std::vector<std::pair<std::string, LogEntry>> batch;
  auto save = [&](std::string_view format) -> Status {
    if (batch.empty()) return {};
    std::vector<persist::Doc> docs;
    docs.reserve(batch.size());
    for (const auto& [name, entry] : batch) docs.push_back(persist::Doc::Of(name, entry));
    if (auto st = persist::SaveAll(*db_, docs); !st) return Fail(Wrapped(format, st.error()));
    batch.clear();
    return {};
  };
  auto take_line = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    LogEntry e;
    if (!zarvo::transport::UnmarshalJSON(line, e)) return {};
    const std::string day = DayOf(e.Timestamp, zarvo::base::Time::Now());
    const std::int64_t seq = ++counters[day];
    batch.emplace_back(EntryName(day, seq), std::move(e));
    if (batch.size() >= static_cast<std::size_t>(kLogFlushThreshold)) return save(msg::kFlushBatch);
    return {};
  };

  // Lines end at a line feed and may be up to 1 MiB long; a longer one ends
  // the import of this file as a read failure.
  std::string buf;
  buf.reserve(kImportFirstBuffer);
  std::string chunk(kImportFirstBuffer, '\0');
  for (;;) {
    const ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Wrapped(msg::kScan, persist::SysError("read", path, errno)));
    if (r == 0) break;
    buf.append(chunk.data(), static_cast<std::size_t>(r));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kImportMaxLine) return Fail(Wrapped(msg::kScan, Error("token too long")));
      if (auto st = take_line(std::string_view(buf).substr(start, nl - start)); !st) return st;
    }
    buf.erase(0, start);
    if (buf.size() > kImportMaxLine) return Fail(Wrapped(msg::kScan, Error("token too long")));
  }
  if (auto st = take_line(buf); !st) return st;
  return save(msg::kFlushRemaining);
}

}  // namespace quillnest::logging
