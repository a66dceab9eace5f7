/*
 * Stores documents and append-only records in LevelDB, with one open database per folder shared by
 * all stores of the process. A table maps each folder to a counted handle: opening a store finds
 * or creates the handle, and closing the last one shuts the database. Every operation holds the
 * handle's lock in shared mode, so the final close waits for running work. Key prefixes keep
 * documents, records and counters apart in one key space. Locks are taken in a fixed direction,
 * table before handle and append before handle, which any new code must respect.
 */
#include "pkg/persist/leveldb_persist.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/name.h"
#include "pkg/util/idle_trim.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist {

using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

// The open database of one folder. refs is guarded by the handle table's
// mutex; mu keeps operations (shared) apart from the final close
// (exclusive), and db is null once closed. written says that something was
// written since the write buffer last went to disk.
struct LevelDBPersist::Handle {
  std::shared_mutex mu;
  std::unique_ptr<leveldb::DB> db;  // guarded by mu
  int refs = 1;                     // guarded by the table mutex
  std::atomic<bool> written{false};
};

namespace {

using Handle = LevelDBPersist::Handle;

// The first two bytes of a key tell its kind, for example "d:log" for a document and "s:log" for
// the append counter of the same name. ToKV and List strip a document's prefix again by its
// length.
constexpr std::string_view kDocPrefix = "d:";
constexpr std::string_view kAppendPrefix = "a:";
constexpr std::string_view kSeqPrefix = "s:";

// "persist: leveldb <tail>".
template <class... Args>
std::string Msg(fmt::format_string<Args...> tail, Args&&... args) {
  return fmt::format("persist: {} {}", kLevelDBBackend, fmt::format(tail, std::forward<Args>(args)...));
}

Error StatusError(const leveldb::Status& s) { return Error(s.ToString()); }

struct HandleTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Handle>> open;  // guarded by mu
  // Writes the open databases' buffers out once the program rests; made
  // with the first open.
  std::optional<util::IdleTrim::Subscription> at_rest;  // guarded by mu
};
HandleTable& Handles() {
  static zarvo::base::NoDestructor<HandleTable> table;
  return *table;
}

// One mutex for all stores of the backend: counters are read, raised and
// written under it.
std::mutex& AppendMutex() {
  static zarvo::base::NoDestructor<std::mutex> mu;
  return *mu;
}

// Big-endian order makes LevelDB's bytewise key order equal to numeric order. 258 becomes six zero
// bytes, then 1 and 2; little-endian would sort 256 before 1.
std::string Be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Does not check the length; Append passes a value only when it has exactly 8 bytes.
std::uint64_t FromBe64(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string Key(std::string_view kind, std::string_view name) {
  std::string k(kind);
  k.append(name);
  return k;
}

std::string HolderText() {
  char host[256] = {};
  // One byte is held back from gethostname, so the zero-filled buffer stays terminated even when
  // the name is cut short.
  std::string h = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "unknown";
  return fmt::format("{}@{}\n", ::getpid(), h);
}

// The result only goes into an error message, so a missing, unreadable or blank marker gives
// "unknown" instead of a failure.
std::string ReadHolder(const std::string& dir) {
  std::string path = LevelDBHolderMarker(dir);
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  std::string trimmed(zarvo::base::TrimSpace(text));
  return trimmed.empty() ? "unknown" : trimmed;
}

// LevelDB reports a folder whose LOCK file another process holds as an I/O
// error on "lock <dir>/LOCK" (the POSIX counterpart of the sharing and lock
// violations a Windows open reports).
bool IsLockedByOther(const leveldb::Status& s, const std::string& dir) {
  // For the folder "/data/x" the text looked for is "lock /data/x/LOCK". LevelDB has no separate
  // status code for this case, hence the search in the message.
  return s.IsIOError() && s.ToString().find("lock " + dir + "/LOCK") != std::string::npos;
}

Result<std::shared_ptr<Handle>> Acquire(const std::string& dir) {
  HandleTable& table = Handles();
  // Held for the whole open, so two threads asking for the same folder can't both try to open it:
  // the second waits and then finds the entry.
  std::lock_guard guard(table.mu);
  if (auto it = table.open.find(dir); it != table.open.end()) {
    // The count goes up under the table mutex, so a Release running at the same time can't close
    // the database in between.
    ++it->second->refs;
    return it->second;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error(Msg("open {}: mkdir {}: {}", dir, dir, ec.message())));
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (!s.ok()) {
    Error cause = StatusError(s);
    if (IsLockedByOther(s, dir)) {
      return Fail(Wrapf(cause,
                        "persist: {} dir {} is locked by another process (holder={}; {} DBs are single-process — "
                        "give each quillnest binary its own data_dir): {}",
                        kLevelDBBackend, dir, ReadHolder(dir), kLevelDBBackend, cause));
    }
    return Fail(Wrapf(cause, "persist: {} open {}: {}", kLevelDBBackend, dir, cause));
  }
  // Who holds the folder, for the message a second process gets.
  (void)WriteFileAtomic(LevelDBHolderMarker(dir), HolderText(), 0644);
  auto h = std::make_shared<Handle>();
  h->db.reset(raw);
  table.open.emplace(dir, h);
  if (!table.at_rest) table.at_rest.emplace(util::IdleTrim::Process().OnIdle(FlushLevelDBWriteBuffers));
  return h;
}

// Gives back one reference, and on the last one closes the database. The caller must make sure
// each store releases once; Close does this with its flag.
Status Release(const std::shared_ptr<Handle>& h, const std::string& dir) {
  HandleTable& table = Handles();
  std::lock_guard guard(table.mu);
  auto it = table.open.find(dir);
  // The entry is erased only if it is this very handle, not another one under the same path.
  bool current = it != table.open.end() && it->second == h;
  if (h->refs > 1) {
    --h->refs;
    return {};
  }
  if (current) table.open.erase(it);
  h->refs = 0;
  // The exclusive lock waits for operations still running; later ones find db null. The table
  // mutex stays held, so no thread here can reopen the folder before LevelDB has freed its LOCK
  // file.
  std::unique_lock lock(h->mu);
  h->db.reset();  // closes the database and frees its LOCK file
  std::error_code ec;
  std::filesystem::remove(LevelDBHolderMarker(dir), ec);
  return {};
}

}  // namespace

void FlushLevelDBWriteBuffers() {
  std::vector<std::shared_ptr<Handle>> open;
  {
    HandleTable& table = Handles();
    std::lock_guard guard(table.mu);
    // Copying the handles lets the table mutex go before the compaction, so slow disk writes don't
    // block opening and closing stores. The shared pointers keep each handle alive meanwhile.
    for (const auto& [dir, h] : table.open) open.push_back(h);
  }
  // Compacting a range past every key writes the buffer out as a table
  // and then finds no table to merge: the buffer's memory goes, and the
  // files stay as they were.
  static const std::string kPastEveryKey(16, '\xff');
  const leveldb::Slice past(kPastEveryKey);
  for (const std::shared_ptr<Handle>& h : open) {
    std::shared_lock lock(h->mu);
    // The database may have been closed since the handles were copied, hence the null test. The
    // flag is cleared before compacting, so a write that finishes during it sets the flag again
    // and is picked up next time.
    if (h->db == nullptr || !h->written.exchange(false, std::memory_order_relaxed)) continue;
    h->db->CompactRange(&past, &past);
  }
}

namespace {

// Collects every key that begins with `prefix` into the batch as a delete.
Status DeleteRange(leveldb::DB& db, std::string_view prefix, leveldb::WriteBatch& batch) {
  std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
  for (it->Seek(leveldb::Slice(prefix.data(), prefix.size()));
       it->Valid() && it->key().starts_with(leveldb::Slice(prefix.data(), prefix.size())); it->Next()) {
    batch.Delete(it->key());
  }
  // An iterator becomes invalid both at the end and on a read error, and only status() tells them
  // apart. Without this check a failed scan would pass for a complete one.
  if (!it->status().ok()) {
    Error cause = StatusError(it->status());
    return Fail(Wrapf(cause, "persist: {} scan {}: {}", kLevelDBBackend, Quote(prefix), cause));
  }
  return {};
}

KV ToKV(const leveldb::Iterator& it) {
  leveldb::Slice k = it.key();
  leveldb::Slice v = it.value();
  // Both parts are copied, since the iterator's slices hold only until it moves. The iterator must
  // stand on a "d:" key, as two bytes are cut off unconditionally.
  return KV{std::string(k.data() + kDocPrefix.size(), k.size() - kDocPrefix.size()), v.ToString()};
}

}  // namespace

std::string LevelDBHolderMarker(const std::string& dir) { return dir + ".holder"; }

// Gives the smallest string greater than every string with this prefix. "d:ab" gives "d:ac"; a
// trailing 0xff byte can't be raised, so it is dropped and the byte before it goes up. An empty
// prefix, or one of 0xff bytes alone, has no upper bound.
std::optional<std::string> PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

Result<std::shared_ptr<LevelDBPersist>> OpenLevelDBPersist(const std::string& dir) {
  auto h = Acquire(dir);
  if (!h) return Fail(h.error());
  return std::make_shared<LevelDBPersist>(std::move(*h), dir);
}

Result<std::shared_ptr<Persist>> LevelDBFactory(const PersistConfig& config) {
  if (config.DataDir.empty()) return Fail(Msg("requires DataDir"));
  auto store = OpenLevelDBPersist(JoinPath(JoinPath(config.DataDir, "leveldb"), config.Prefix));
  if (!store) return Fail(store.error());
  return std::shared_ptr<Persist>(std::move(*store));
}

LevelDBPersist::LevelDBPersist(std::shared_ptr<Handle> h, std::string dir) : h_(std::move(h)), dir_(std::move(dir)) {}

// A store that is never closed keeps the database open until the process
// ends, as the handle may be shared with stores that still run.
LevelDBPersist::~LevelDBPersist() = default;

Status LevelDBPersist::Close() {
  // The exchange lets only the first call release the handle, so closing twice, even from two
  // threads, doesn't take a reference that belongs to another store.
  if (closed_.exchange(true)) return {};
  return Release(h_, dir_);
}

namespace {
// Keeps the database open while an operation uses it; empty once the store
// (or the last store on its folder) is closed.
class OpenDB {
 public:
  // The order of the members matters: lock_ is initialised first, so the database pointer is read
  // under the lock and can't be closed while this object lives. A closed store gets null even if
  // other stores still keep the same database open.
  OpenDB(LevelDBPersist::Handle& h, bool closed) : lock_(h.mu), db_(closed ? nullptr : h.db.get()) {}
  explicit operator bool() const { return db_ != nullptr; }
  leveldb::DB& operator*() const { return *db_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  leveldb::DB* db_;
};

Error ClosedError(const std::string& dir) { return Error(Msg("{} is closed", dir)); }
}  // namespace

// Expands to several statements, including a return, so it needs a function that returns a Status
// or Result and a scope of its own. The shared lock lasts until that scope ends.
#define QN_OPEN_DB(db)                          \
  OpenDB open_db(*h_, closed_.load());          \
  if (!open_db) return Fail(ClosedError(dir_)); \
  leveldb::DB& db = *open_db

Status LevelDBPersist::Save(std::string_view name, ConstValueRef value) {
  if (Status st = ValidateName(name); !st) return st;
  // Encoding comes before the database is opened for use, so a large value doesn't hold the lock
  // and a value that can't be encoded leaves the old document in place.
  auto bytes = Encode(value);
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kEncode, bytes.error()));
  QN_OPEN_DB(db);
  leveldb::Status s = db.Put(leveldb::WriteOptions(), Key(kDocPrefix, name), *bytes);
  // Set after the write, not before: if an idle flush ran between an early set and the write, it
  // would clear the flag and the new data would stay in the buffer unnoticed.
  h_->written.store(true, std::memory_order_relaxed);
  if (!s.ok()) {
    Error cause = StatusError(s);
    return Fail(Wrapf(cause, "persist: {} put {}: {}", kLevelDBBackend, Quote(name), cause));
  }
  return {};
}

// Saves all documents or none. A bad name or a failed encode returns before anything is written,
// and LevelDB applies the batch atomically. If a name occurs twice, the later value wins.
Status LevelDBPersist::SaveAll(const std::vector<Doc>& docs) {
  leveldb::WriteBatch batch;
  for (const Doc& doc : docs) {
    if (Status st = ValidateName(doc.Name); !st) return st;
    auto bytes = Encode(doc.Value);
    if (!bytes) return Fail(Wrapf(bytes.error(), "persist: encode {}: {}", Quote(doc.Name), bytes.error()));
    batch.Put(Key(kDocPrefix, doc.Name), *bytes);
  }
  QN_OPEN_DB(db);
  leveldb::Status s = db.Write(leveldb::WriteOptions(), &batch);
  h_->written.store(true, std::memory_order_relaxed);
  if (!s.ok()) {
    Error cause = StatusError(s);
    return Fail(Wrapf(cause, "persist: {} save-all: {}", kLevelDBBackend, cause));
  }
  return {};
}

Status LevelDBPersist::Load(std::string_view name, ValueRef target) {
  if (Status st = ValidateName(name); !st) return st;
  std::string bytes;
  {
    QN_OPEN_DB(db);
    leveldb::Status s = db.Get(leveldb::ReadOptions(), Key(kDocPrefix, name), &bytes);
    // Absence has its own error, so callers can tell a document that was never saved from a failed
    // read.
    if (s.IsNotFound()) return Fail(ErrStateNotExist);
    if (!s.ok()) {
      Error cause = StatusError(s);
      return Fail(Wrapf(cause, "persist: {} get {}: {}", kLevelDBBackend, Quote(name), cause));
    }
  }
  if (Status st = Decode(bytes, target); !st) {
    return Fail(Wrapf(st.error(), "persist: decode {}: {}", Quote(name), st.error()));
  }
  return {};
}

// Removes a name and everything below it in one atomic batch. For "log" that is the document, its
// counter, its records, and all three kinds under "log/"; "log2" stays. Deleting a name that
// doesn't exist succeeds.
Status LevelDBPersist::Delete(std::string_view name) {
  if (Status st = ValidateName(name); !st) return st;
  QN_OPEN_DB(db);
  leveldb::WriteBatch batch;
  batch.Delete(Key(kDocPrefix, name));
  // With the counter gone, the next Append to this name starts at 1 again.
  batch.Delete(Key(kSeqPrefix, name));
  std::string own_records = Key(kAppendPrefix, name);
  // The zero byte ends the name inside a record key. Without it, the scan for "log" would also
  // match the records of "log2".
  own_records.push_back('\0');
  const std::string below = std::string(name) + "/";
  for (const std::string& prefix :
       {own_records, Key(kDocPrefix, below), Key(kAppendPrefix, below), Key(kSeqPrefix, below)}) {
    if (Status st = DeleteRange(db, prefix, batch); !st) return st;
  }
  leveldb::Status s = db.Write(leveldb::WriteOptions(), &batch);
  h_->written.store(true, std::memory_order_relaxed);
  if (!s.ok()) {
    Error cause = StatusError(s);
    return Fail(Wrapf(cause, "persist: {} delete {}: {}", kLevelDBBackend, Quote(name), cause));
  }
  return {};
}

Result<std::vector<std::string>> LevelDBPersist::List(std::string_view prefix) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  std::string key(kDocPrefix);
  if (!prefix.empty()) {
    std::string_view p = prefix;
    // "jobs" and "jobs/" both become the key "d:jobs/", so the listing holds names below that
    // folder but neither "jobs" itself nor "jobs2". An empty prefix lists every document.
    if (p.ends_with('/')) p.remove_suffix(1);
    key.append(p).push_back('/');
  }
  QN_OPEN_DB(db);
  std::vector<std::string> names;
  // Declared after open_db and so destroyed before it: LevelDB requires iterators to be gone
  // before their database is closed.
  std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
  for (it->Seek(key); it->Valid() && it->key().starts_with(key); it->Next()) {
    names.emplace_back(it->key().data() + kDocPrefix.size(), it->key().size() - kDocPrefix.size());
  }
  if (!it->status().ok()) {
    Error cause = StatusError(it->status());
    return Fail(Wrapf(cause, "persist: {} list {}: {}", kLevelDBBackend, Quote(prefix), cause));
  }
  return names;
}

Result<std::vector<KV>> LevelDBPersist::ScanPrefix(std::string_view prefix) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  // Unlike in List, the prefix is plain text and need not end at a slash: "jo" matches "jobs/1"
  // and "joe". Results come in ascending byte order.
  const std::string key = Key(kDocPrefix, prefix);
  QN_OPEN_DB(db);
  std::vector<KV> out;
  std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
  for (it->Seek(key); it->Valid() && it->key().starts_with(key); it->Next()) out.push_back(ToKV(*it));
  if (!it->status().ok()) {
    Error cause = StatusError(it->status());
    return Fail(Wrapf(cause, "persist: {} scan-prefix {}: {}", kLevelDBBackend, Quote(prefix), cause));
  }
  return out;
}

Result<std::vector<KV>> LevelDBPersist::ScanPrefixReverse(std::string_view prefix, int limit) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  const std::string key = Key(kDocPrefix, prefix);
  QN_OPEN_DB(db);
  std::vector<KV> out;
  std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
  // Stand on the last key below the prefix's upper bound.
  if (std::optional<std::string> end = PrefixEnd(key)) {
    // Seek stops at the first key at or after the bound, so one step back gives the last key below
    // it. For prefix "p" the bound is "d:q": with "d:p1", "d:p2" and "d:r" stored, Seek lands on
    // "d:r" and Prev on "d:p2".
    it->Seek(*end);
    if (it->Valid()) {
      it->Prev();
    } else {
      // No key lies at or past the bound, so the last key of the database is the candidate. Prev
      // may not be called on an invalid iterator.
      it->SeekToLast();
    }
  } else {
    it->SeekToLast();
  }
  for (; it->Valid() && it->key().starts_with(key); it->Prev()) {
    out.push_back(ToKV(*it));
    // The test follows the push, so a limit of 2 gives at most two entries; zero or a negative
    // limit means no limit.
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
  }
  if (!it->status().ok()) {
    Error cause = StatusError(it->status());
    return Fail(Wrapf(cause, "persist: {} scan-prefix-reverse {}: {}", kLevelDBBackend, Quote(prefix), cause));
  }
  return out;
}

Status LevelDBPersist::Append(std::string_view name, std::string_view data) {
  if (Status st = ValidateName(name); !st) return st;
  const std::string seq_key = Key(kSeqPrefix, name);
  // Reading the counter and writing it back must be one step; otherwise two appends could take the
  // same number and one record would replace the other. This lock comes before the handle's lock.
  std::lock_guard append_lock(AppendMutex());
  QN_OPEN_DB(db);
  std::string raw;
  leveldb::Status s = db.Get(leveldb::ReadOptions(), seq_key, &raw);
  if (!s.ok() && !s.IsNotFound()) {
    Error cause = StatusError(s);
    return Fail(Wrapf(cause, "persist: {} append seq {}: {}", kLevelDBBackend, Quote(name), cause));
  }
  // An absent counter, or one of the wrong length, counts as 0.
  const std::uint64_t next = (s.ok() && raw.size() == 8 ? FromBe64(raw) : 0) + 1;
  std::string record = Key(kAppendPrefix, name);
  record.push_back('\0');
  // The third append to "log" is stored under "a:log", a zero byte and the 8-byte form of 3, so a
  // forward scan reads the records in the order they were appended.
  record += Be64(next);
  // Record and counter go in together. If the record could land without the raised counter, the
  // next append would reuse its number and overwrite it.
  leveldb::WriteBatch batch;
  batch.Put(record, leveldb::Slice(data.data(), data.size()));
  batch.Put(seq_key, Be64(next));
  s = db.Write(leveldb::WriteOptions(), &batch);
  h_->written.store(true, std::memory_order_relaxed);
  if (!s.ok()) {
    Error cause = StatusError(s);
    return Fail(Wrapf(cause, "persist: {} append {}: {}", kLevelDBBackend, Quote(name), cause));
  }
  return {};
}

#undef QN_OPEN_DB

}  // namespace quillnest::persist
