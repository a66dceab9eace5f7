// The file card store (see the header).
#include "pkg/cards/cardstore_fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "pkg/fileops/dir_watcher.h"
#include "pkg/persist/sys_error.h"
#include "zarvo/base/text.h"

namespace quillnest::cards {

using zarvo::base::EqualFoldAscii;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::base::Wrapf;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Reads: up to 4 retries, 2, 4, 6 and 8 ms apart. Renames: up to 8 attempts,
// n * 2 ms after the n-th failure.
constexpr int kReadRetries = 4;
// The sleeps fall between attempts, so a rename that keeps failing waits 2 + 4 + ... + 14 = 56 ms
// in all before the eighth failure is returned.
constexpr int kRenameAttempts = 8;

// Judged by the error's text, not by an errno value. A CardFileOps replacement must put one of
// these two texts in its errors to get the retries in ReadFileResilient and WriteFileAtomic.
bool IsTransientFileError(const Error& err) {
  return err.Text().find(msg::kBusyFile) != std::string::npos ||
         err.Text().find(msg::kAccessDenied) != std::string::npos;
}

Result<std::string> RealReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(persist::SysError("open", path, errno));
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; the same read is then made again
      // and what was gathered so far is kept.
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno.
      const int err = errno;
      ::close(fd);
      return Fail(persist::SysError("read", path, err));
    }
    // Zero bytes means end of file, so an empty file gives an empty string and not an error.
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status RealRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first, since joining the two paths allocates memory and may change errno.
    const int err = errno;
    return Fail(persist::SysError("rename", from + " " + to, err));
  }
  return {};
}

// Creates `dir` and its missing parents with mode 0755.
Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path path(dir);
  // The recursion makes the topmost missing folder first. It stops at an existing folder, at a
  // path without a parent, or at the root, whose parent path is itself.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (Status st = MkdirAll(path.parent_path().string()); !st) return st;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    // Another thread or process may have made the folder since the check above, which is as good
    // as making it here. A plain file of that name still fails.
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return Fail(persist::SysError("mkdir", dir, errno));
  }
  // The mode is the store's, whatever the process's umask.
  (void)::chmod(dir.c_str(), kDirMode);
  return {};
}

// Drops a carriage return only when a line feed follows. "a\r\nb\rc" becomes "a\nb\rc", and
// "\r\r\n" becomes "\r\n", since the first return is followed by another return.
std::string ReplaceCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

CardRecord DecodeFileText(std::string_view id, std::string_view text) { return DecodeCard(id, ReplaceCRLF(text)); }

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Follows symbolic links and is true for a folder too. Any failure of stat, not just a missing
// file, gives false.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The entries of a folder that are not folders, by name; nullopt when the
// folder cannot be listed.
std::optional<std::vector<std::string>> ListFileNames(const std::string& dir, Error* failure = nullptr) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (failure != nullptr) *failure = persist::SysError("open", dir, ec.value());
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A successful increment clears ec, so an is_directory error on one entry does not end the
  // listing; that entry is kept as a file name. A failed increment turns the iterator into the end
  // one, and the check after the loop reports it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    if (failure != nullptr) *failure = persist::SysError("readdir", dir, ec.value());
    return std::nullopt;
  }
  return names;
}

// Returns the index of the first entry whose title matches ignoring ASCII case, or list.size()
// when there is none. Callers compare the result with the size before using it as an index.
std::size_t FindFold(const std::vector<CardRecord>& list, std::string_view title) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (EqualFoldAscii(list[i].Title, title)) return i;
  }
  return list.size();
}

// The map is keyed by exact spelling, so one lookup would miss the other spellings. The full scan
// removes "Foo" and "foo" alike when given either.
void EraseFoldKeys(std::unordered_map<std::string, CardRecord>& cache, std::string_view id) {
  for (auto it = cache.begin(); it != cache.end();) {
    if (EqualFoldAscii(it->first, id)) {
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

CardFileOpsPtr RealCardFileOps() {
  class Real final : public CardFileOps {
   public:
    Result<std::string> ReadFile(const std::string& path) override { return RealReadFile(path); }
    Status Rename(const std::string& from, const std::string& to) override { return RealRename(from, to); }
    void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  };
  // The real operations hold no state, so the stores share one instance, made on first use; the
  // language makes that initialisation thread-safe.
  static const CardFileOpsPtr real = std::make_shared<Real>();
  return real;
}

FSCardStore::FSCardStore(std::string wiki_path, FSCardStoreOptions options)
    : wiki_path_(std::move(wiki_path)),
      ops_(options.ops ? std::move(options.ops) : RealCardFileOps()),
      home_(std::move(options.home)) {
  // Started last, when the members are already initialised, because the watcher's callback
  // captures this store and uses its caches.
  if (options.watch) StartCacheWatcher();
}

FSCardStore::~FSCardStore() { Close(); }

// An empty home turns the check off. Otherwise a home that cannot be examined counts as gone, just
// like one that is missing or is not a folder.
bool FSCardStore::HomeGone() const {
  if (home_.empty()) return false;
  std::error_code ec;
  return !std::filesystem::is_directory(home_, ec);
}

Status FSCardStore::MakeFolder(const std::string& dir) const {
  if (HomeGone()) return Fail(Error(fmt::format(msg::kHomeGone, home_)));
  return MkdirAll(dir);
}

// The callback is copied under mu_ and run after the lock is released, so the previous callback
// may still be running, or about to run, when this returns.
void FSCardStore::SetInvalidateCallback(std::function<void(std::string_view)> callback) {
  std::unique_lock lock(mu_);
  invalidate_callback_ = std::move(callback);
}

// Joins the name to wiki_path_ as it was given: a relative wiki_path_ yields a relative path.
std::string FSCardStore::WikiAbsPath(std::string_view id) const {
  return (std::filesystem::path(wiki_path_) / CardFileName(id)).string();
}

// mu_ guards just the lookup and is free again before the caller locks the returned mutex, so
// waiting for one title does not hold up the caches. The mutex sits behind a unique_ptr, so the
// reference stays good when the map grows.
std::mutex& FSCardStore::LockTitle(const std::string& id) {
  std::unique_lock lock(mu_);
  auto& slot = title_locks_[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Reading -------------------------------------------------------------------

Result<std::string> FSCardStore::ReadFileResilient(const std::string& path) const {
  Result<std::string> r = ops_->ReadFile(path);
  // Leaves at once on success or on an error that is not transient, such as a missing file. A file
  // that stays busy is read five times, with 2 + 4 + 6 + 8 = 20 ms of sleep in all.
  for (int retry = 1; retry <= kReadRetries && !r && IsTransientFileError(r.error()); ++retry) {
    ops_->Sleep(std::chrono::milliseconds(2 * retry));
    r = ops_->ReadFile(path);
  }
  return r;
}

// Finds a card's text under its canonical name first, then under the older names, then under a
// name that differs in letter case.
Result<std::string> FSCardStore::ReadCardRaw(std::string_view id) const {
  const std::string canonical = WikiAbsPath(id);
  Result<std::string> r = ReadFileResilient(canonical);
  // Only a missing file leads on to the older names. Any other failure is returned, so that a
  // stale older file does not stand in for a canonical one that exists but cannot be read.
  if (r || !persist::IsNotExist(r.error())) return r;

  const std::string canonical_name = CardFileName(id);
  std::vector<std::string> legacy;
  if (id.starts_with(kSkillIDPrefix)) {
    legacy.push_back(
        LegacyCardFileName(std::string(kLegacySkillIDPrefix) + std::string(id.substr(kSkillIDPrefix.size()))));
  }
  // The canonical name has already been tried, so an equal older name is left out.
  if (std::string name = LegacyCardFileName(id); name != canonical_name) legacy.push_back(std::move(name));
  if (std::string name = BarePercentFileName(id); !name.empty()) legacy.push_back(std::move(name));
  for (const std::string& name : legacy) {
    if (Result<std::string> l = ReadFileResilient((std::filesystem::path(wiki_path_) / name).string())) return l;
  }
  // Ids that differ only in letter case are one card: where the folder does
  // not fold case, a file named like the canonical one ignoring case holds it.
  if (auto names = ListFileNames(wiki_path_)) {
    // Sorting makes the choice among several case variants the same on each run, whatever order
    // the folder lists them in.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (name == canonical_name || !EqualFoldAscii(name, canonical_name)) continue;
      if (Result<std::string> f = ReadFileResilient((std::filesystem::path(wiki_path_) / name).string())) return f;
    }
  }
  // The error of the canonical read goes back, not that of a fallback, so Get still recognises it
  // as "not found".
  return r;
}

// Reads the disk without looking at or filling the caches, and drops the result of the repair.
// RefreshFromDisk and InvalidateSingleCard rely on it for a fresh state.
Result<CardRecord> FSCardStore::ReadCardByTitle(std::string_view id) const {
  Result<std::string> raw = ReadCardRaw(id);
  if (!raw) return Fail(raw.error());
  CardRecord card = DecodeFileText(id, *raw);
  RepairCardStatus(card);
  return card;
}

Result<CardRecord> FSCardStore::Get(std::string_view id) {
  // A plain counter that orders no other memory access, so relaxed is enough.
  get_count_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    // The lookup is by exact spelling. An id in another letter case misses here and goes to disk,
    // and the result is then cached under the card's own title.
    if (auto it = card_cache_.find(std::string(id)); it != card_cache_.end()) return it->second;
    // Noted before the file is read. If it is 7 here and a save makes it 8 during the read,
    // CacheCard discards this copy, though the caller still receives it.
    generation = generation_;
  }
  Result<std::string> raw = ReadCardRaw(id);
  if (!raw) {
    if (persist::IsNotExist(raw.error())) return Fail(ErrCardNotFound);
    return Fail(Wrapf(raw.error(), msg::kRead, id, raw.error()));
  }
  CardRecord card = DecodeFileText(id, *raw);
  const bool repaired = RepairCardStatus(card);
  CacheCard(card, generation);
  // Set after caching, so this flag goes to the caller whose read did the repair and is not stored
  // in the cached copy.
  card.Repaired = repaired;
  return card;
}

void FSCardStore::CacheCard(const CardRecord& card, std::uint64_t generation) {
  std::unique_lock lock(mu_);
  if (generation_ != generation) return;  // a change raced this read
  card_cache_.insert_or_assign(card.Title, card);
}

Result<std::vector<CardRecord>> FSCardStore::List() {
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (list_cache_) return *list_cache_;
    generation = generation_;
  }
  // A removed project holds no cards; its folder is not made again.
  if (HomeGone()) return std::vector<CardRecord>{};
  if (Status st = MakeFolder(wiki_path_); !st) return Fail(Wrapf(st.error(), msg::kMkdirWiki, st.error()));
  Error list_failure("");
  auto names = ListFileNames(wiki_path_, &list_failure);
  if (!names) return Fail(Wrapf(list_failure, msg::kGlob, list_failure));
  std::erase_if(*names, [](const std::string& n) { return !n.ends_with(kCardFileExt); });
  std::sort(names->begin(), names->end());
  glob_count_.fetch_add(1, std::memory_order_relaxed);

  struct Entry {
    CardRecord card;
    bool repaired = false;
  };
  std::vector<Entry> entries;
  std::vector<std::string> name_ids;  // lower-cased ids of the file names taken
  auto find_title = [&entries](std::string_view title) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const Entry& e) { return EqualFoldAscii(e.card.Title, title); });
  };
  for (const std::string& name : *names) {
    Result<std::string> raw = ReadFileResilient((std::filesystem::path(wiki_path_) / name).string());
    // One unreadable file is left out and does not fail the whole listing.
    if (!raw) continue;
    const FileNameTitle from_name = CardTitleFromFileName(name);
    Entry entry{DecodeFileText(from_name.id, *raw)};
    entry.repaired = RepairCardStatus(entry.card);

    const std::string name_key = zarvo::base::ToLowerAscii(from_name.id);
    if (std::find(name_ids.begin(), name_ids.end(), name_key) != name_ids.end()) {
      // A second file for the same name id: a legacy skill file never wins;
      // any other replaces the entry of its card.
      if (from_name.legacy_skill) continue;
      if (auto it = find_title(entry.card.Title); it != entries.end()) *it = std::move(entry);
      continue;
    }
    name_ids.push_back(name_key);
    // The name id is new here but the decoded title may already be taken by another file. The
    // first file in name order then keeps the place unless this one bears the card's canonical
    // name.
    auto it = find_title(entry.card.Title);
    if (it == entries.end()) {
      entries.push_back(std::move(entry));
    } else if (name == CardFileName(entry.card.Title)) {
      // The card's canonical file wins over its older names.
      *it = std::move(entry);
    }
  }

  std::vector<CardRecord> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.card));
  {
    std::unique_lock lock(mu_);
    // The scan ran without the lock. If a change landed meanwhile, the result still goes to the
    // caller but is not cached, since it may predate that change.
    if (generation_ == generation) {
      list_cache_ = out;
      for (const CardRecord& card : out) card_cache_.insert_or_assign(card.Title, card);
    }
  }
  // Works because out was filled in the order of entries. It comes after the caches took their
  // copies, so these flags reach the caller alone.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Repaired = entries[i].repaired;
  return out;
}

// Writing -------------------------------------------------------------------

Status FSCardStore::Save(CardRecord& card) {
  std::lock_guard id_lock(LockTitle(card.Title));
  return SaveLocked(card);
}

// The caller holds the title's lock, as Save does. Each step that can refuse the save comes before
// the write, and the caches are refreshed last, from what is then on disk.
Status FSCardStore::SaveLocked(CardRecord& card) {
  const std::string path = WikiAbsPath(card.Title);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // MakeFolder makes this check too, but its error would come back wrapped as a failure to create
  // the folder; here it is returned as it is.
  if (HomeGone()) return Fail(Error(fmt::format(msg::kHomeGone, home_)));
  if (Status st = MakeFolder(dir); !st) return Fail(Wrapf(st.error(), msg::kCreateWikiDir, st.error()));

  // A file whose name differs from the card's only in letter case is the
  // card's file under an older spelling: it takes the new one.
  const std::string canonical_name = BaseName(path);
  if (auto names = ListFileNames(dir)) {
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (name == canonical_name || !EqualFoldAscii(name, canonical_name)) continue;
      const std::string old_path = (std::filesystem::path(dir) / name).string();
      // Checked before the rename, so a file that holds another card is not moved to this card's
      // path.
      if (Status st = GuardExistingID(old_path, card.Title); !st) return st;
      (void)ops_->Rename(old_path, path);
      break;
    }
  }
  if (Status st = GuardExistingID(path, card.Title); !st) return st;

  // The caller's card is changed as well: after a save its Raw is the text that was handed to the
  // write.
  card.Raw = NormalizeFrontmatterCloser(ReplaceCRLF(card.Raw));
  if (Status st = WriteFileAtomic(path, card.Raw); !st) {
    return Fail(Wrapf(st.error(), msg::kWrite, card.Title, st.error()));
  }
  // Done after the new file is in place. If the write fails, the older file is still there for
  // ReadCardRaw to find.
  RemoveLegacyAddresses(card.Title);
  InvalidateCacheForSave(card);
  return {};
}

// Refuses a path whose file decodes to another title. A file storing "Foo" accepts a save of "foo"
// but not of "Bar". A missing, unreadable or empty file, or one with no title, raises no
// objection.
Status FSCardStore::GuardExistingID(const std::string& path, std::string_view id) const {
  Result<std::string> raw = ReadFileResilient(path);
  if (!raw || raw->empty()) return {};
  const std::string name = BaseName(path);
  const CardRecord stored = DecodeFileText(CardTitleFromFileName(name).id, *raw);
  if (!stored.Title.empty() && !EqualFoldAscii(stored.Title, id)) {
    return Fail(
        zarvo::base::Errorf(msg::kAlreadyStores, name, zarvo::base::Quote(stored.Title), zarvo::base::Quote(id)));
  }
  return {};
}

Status FSCardStore::WriteFileAtomic(const std::string& path, std::string_view data) const {
  const std::filesystem::path target(path);
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  // The 4 is the length of ".tmp", the suffix after the six X characters that mkostemps replaces
  // in place. From here on tmp holds the real name.
  const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    Error e = persist::SysError("open", tmp, errno);
    return Fail(Wrapf(e, msg::kCreateTemp, e));
  }
  // Every failure after the file is created goes through here, so no temporary file is knowingly
  // left behind. The cause is built from errno before the unlink can change it.
  auto abandon = [&tmp](std::string_view format, const Error& cause) {
    ::unlink(tmp.c_str());
    return Fail(Wrapf(cause, fmt::runtime(format), cause));
  };
  if (Status st = persist::WriteAll(fd, data, tmp); !st) {
    ::close(fd);
    return abandon(msg::kWriteTemp, st.error());
  }
  if (::close(fd) != 0) return abandon(msg::kCloseTemp, persist::SysError("close", tmp, errno));
  // mkostemps gives access to the owner alone. The mode is widened before the rename, so readers
  // do not meet the card under its final name with the narrow mode.
  if (::chmod(tmp.c_str(), kFileMode) != 0) return abandon(msg::kChmodTemp, persist::SysError("chmod", tmp, errno));
  for (int attempt = 1;; ++attempt) {
    Status st = ops_->Rename(tmp, path);
    if (st) return {};
    if (!IsTransientFileError(st.error()) || attempt >= kRenameAttempts) return abandon(msg::kRenameTemp, st.error());
    ops_->Sleep(std::chrono::milliseconds(2 * attempt));
  }
}

// Clears the same older names that ReadCardRaw would fall back to. Left in place, such a file
// would bring a deleted card back on the next read.
void FSCardStore::RemoveLegacyAddresses(std::string_view id) const {
  const std::string canonical_name = CardFileName(id);
  std::vector<std::string> candidates = {LegacyCardFileName(id)};
  if (std::string name = BarePercentFileName(id); !name.empty()) candidates.push_back(std::move(name));
  if (id.starts_with(kSkillIDPrefix)) {
    candidates.push_back(
        LegacyCardFileName(std::string(kLegacySkillIDPrefix) + std::string(id.substr(kSkillIDPrefix.size()))));
  }
  for (const std::string& name : candidates) {
    if (name == canonical_name) continue;
    const std::string path = (std::filesystem::path(wiki_path_) / name).string();
    Result<std::string> raw = ReadFileResilient(path);
    if (!raw) continue;
    // A legacy file holding another card is left alone.
    if (DecodeFileText(CardTitleFromFileName(name).id, *raw).Title == id) (void)::unlink(path.c_str());
  }
}

Status FSCardStore::Delete(std::string_view id) {
  const std::string key(id);
  std::lock_guard id_lock(LockTitle(key));
  const std::string path = WikiAbsPath(id);
  // A file that is already gone counts as removed, so deleting an absent card succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error e = persist::SysError("remove", path, errno);
    return Fail(Wrapf(e, msg::kRemove, id, e));
  }
  if (id.starts_with(kSkillIDPrefix)) {
    const std::string legacy_id = std::string(kLegacySkillIDPrefix) + std::string(id.substr(kSkillIDPrefix.size()));
    const std::string legacy_path = WikiAbsPath(legacy_id);
    if (::unlink(legacy_path.c_str()) != 0 && errno != ENOENT) {
      Error e = persist::SysError("remove", legacy_path, errno);
      return Fail(Wrapf(e, msg::kRemoveLegacy, legacy_id, e));
    }
  }
  RemoveLegacyAddresses(id);
  InvalidateCacheForDelete(id);
  return {};
}

// Cache maintenance -----------------------------------------------------------

void FSCardStore::InvalidateCacheForSave(const CardRecord& card) {
  // The saved text is read back and put into the caches. If that read fails, the caches would
  // still hold the old card, so everything is dropped.
  if (!RefreshFromDisk(card.Title)) InvalidateAll();
}

Result<CardRecord> FSCardStore::RefreshFromDisk(std::string_view id) {
  Result<CardRecord> card = ReadCardByTitle(id);
  if (!card) return card;
  std::unique_lock lock(mu_);
  // Raised under the same lock as the cache change, so a Get or List that began earlier cannot
  // store its older copy over this one.
  ++generation_;
  EraseFoldKeys(card_cache_, card->Title);
  card_cache_.insert_or_assign(card->Title, *card);
  if (list_cache_) {
    // A known card is replaced in place, ignoring case. A new one goes to the end, so a patched
    // list need not be in the file name order of a fresh scan.
    if (std::size_t i = FindFold(*list_cache_, card->Title); i < list_cache_->size()) {
      (*list_cache_)[i] = *card;
    } else {
      list_cache_->push_back(*card);
    }
  }
  return card;
}

void FSCardStore::InvalidateCacheForDelete(std::string_view id) {
  std::unique_lock lock(mu_);
  // Without this, a Get that read the file just before it was removed could put the card back into
  // the cache.
  ++generation_;
  EraseFoldKeys(card_cache_, id);
  if (list_cache_) {
    if (std::size_t i = FindFold(*list_cache_, id); i < list_cache_->size()) {
      list_cache_->erase(list_cache_->begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void FSCardStore::InvalidateAll() {
  std::function<void(std::string_view)> callback;
  {
    std::unique_lock lock(mu_);
    ++generation_;
    card_cache_.clear();
    list_cache_.reset();
    // Copied here and called after the lock is released: mu_ is not recursive, so a callback that
    // calls the store again would otherwise deadlock.
    callback = invalidate_callback_;
  }
  if (callback) callback(msg::kInvalidateBulk);
}

// True when the changed file could belong to the key: under its canonical name, under its name
// with legacy separators, or because the file name decodes to the same id. Works on strings alone,
// so it may run under mu_.
bool FSCardStore::RefersTo(const std::string& key, const std::string& id, const std::string& file_name) const {
  return EqualFoldAscii(CardFileName(key), file_name) ||
         EqualFoldAscii(FoldLegacySeparators(key) + std::string(kCardFileExt), file_name) || EqualFoldAscii(key, id);
}

bool FSCardStore::Affected(const std::string& key, const std::string& id, const std::string& file_name) const {
  // A change to an older name of a card served from its canonical file does
  // not touch it.
  return RefersTo(key, id, file_name) &&
         (EqualFoldAscii(CardFileName(key), file_name) || !FileExists(WikiAbsPath(key)));
}

void FSCardStore::InvalidateSingleCard(const std::string& id, const std::string& file_name) {
  // The keys are gathered under the lock; whether a canonical file exists is
  // asked outside it.
  std::vector<std::string> cached_keys;
  std::vector<std::string> listed_titles;
  bool has_list = false;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, card] : card_cache_) {
      if (RefersTo(key, id, file_name)) cached_keys.push_back(key);
    }
    if (list_cache_) {
      has_list = true;
      for (const CardRecord& card : *list_cache_) {
        if (RefersTo(card.Title, id, file_name)) listed_titles.push_back(card.Title);
      }
    }
  }
  // The first pass under the lock was the cheap string test; this one asks the file system for
  // canonical files.
  std::erase_if(cached_keys, [&](const std::string& k) { return !Affected(k, id, file_name); });
  std::erase_if(listed_titles, [&](const std::string& t) { return !Affected(t, id, file_name); });
  std::function<void(std::string_view)> callback;
  for (const std::string& key : cached_keys) {
    std::unique_lock lock(mu_);
    ++generation_;
    card_cache_.erase(key);
  }
  // With no list held there is nothing to patch, so the card is not read. The generation still
  // goes up, which keeps a scan already under way from being cached.
  if (!has_list) {
    {
      std::unique_lock lock(mu_);
      ++generation_;
      callback = invalidate_callback_;
    }
    if (callback) callback(msg::kInvalidateExternal);
    return;
  }

  // The file is read outside the lock; a save or deletion of the store
  // landing meanwhile (it raises the generation) would be undone by
  // applying this older read, so the read is made again, and a cache that
  // never settles is dropped for a rescan.
  std::uint64_t seen = 0;
  {
    // Noted after the loop above has raised the generation for the erased keys, so those steps are
    // not mistaken for a change by someone else.
    std::shared_lock lock(mu_);
    seen = generation_;
  }
  Result<CardRecord> card = ReadCardByTitle(id);
  // Allows at most two further reads, three in all. If the generation goes 10, 11, 12, 13 across
  // them, the check below sees that it still moved and drops the list.
  for (int attempt = 1; attempt < 3; ++attempt) {
    {
      std::shared_lock lock(mu_);
      if (generation_ == seen) break;
      seen = generation_;
    }
    card = ReadCardByTitle(id);
  }
  {
    std::unique_lock lock(mu_);
    if (generation_ != seen) list_cache_.reset();
    ++generation_;
    if (list_cache_) {
      auto affected = [&](const CardRecord& c) {
        return std::find(listed_titles.begin(), listed_titles.end(), c.Title) != listed_titles.end();
      };
      if (!card) {
        // The card could not be read, so the entries tied to this file leave the list.
        std::erase_if(*list_cache_, affected);
      } else {
        // With three entries and no match, FindFold gives 3, and push_back puts the card at index
        // 3. So keep is the card's index in both cases.
        std::size_t keep = FindFold(*list_cache_, card->Title);
        if (keep < list_cache_->size()) {
          (*list_cache_)[keep] = *card;
        } else {
          list_cache_->push_back(*card);
        }
        // Every other entry of the changed file goes.
        std::vector<CardRecord> patched;
        patched.reserve(list_cache_->size());
        for (std::size_t i = 0; i < list_cache_->size(); ++i) {
          // When an edit changes the title inside a file from A to B, A was gathered as affected
          // and goes, while the entry for B at keep stays.
          if (i != keep && affected((*list_cache_)[i])) continue;
          patched.push_back(std::move((*list_cache_)[i]));
        }
        *list_cache_ = std::move(patched);
        card_cache_.insert_or_assign(card->Title, *card);
      }
    }
    callback = invalidate_callback_;
  }
  if (callback) callback(msg::kInvalidateExternal);
}

// The watcher -----------------------------------------------------------------

void FSCardStore::StartCacheWatcher() {
  // Each failure in this method leaves watcher_ empty and is not reported. The store still works,
  // but changes made outside it no longer refresh the caches.
  if (!MakeFolder(wiki_path_)) return;
  zarvo::base::Result<std::shared_ptr<fileops::DirWatcher>> w =
      fileops::DirWatcher::Start([this](const fileops::WatchEvent& e) {
        if (e.overflow) {
          InvalidateAll();  // events were lost: nothing cached can be trusted
          return;
        }
        if (!(e.create || e.write || e.remove || e.rename)) return;
        const std::size_t slash = e.path.rfind('/');
        if (slash == std::string::npos || e.path.size() <= wiki_path_.size()) return;  // the folder itself
        HandleWatchEvent(std::string_view(e.path).substr(slash + 1));
      });
  if (!w) return;
  if (!(*w)->Add(wiki_path_)) {
    (*w)->Close();
    return;
  }
  watcher_ = std::move(*w);
}

void FSCardStore::HandleWatchEvent(std::string_view name) {
  // Skips other files in the folder, such as the temporary ones WriteFileAtomic makes under names
  // ending in ".tmp".
  if (!name.ends_with(kCardFileExt)) return;
  const std::string file_name(name);
  const FileNameTitle title = CardTitleFromFileName(file_name);
  // With no id there is no single card to refresh, so the caches are dropped as a whole.
  if (title.id.empty()) {
    InvalidateAll();
    return;
  }
  InvalidateSingleCard(title.id, file_name);
}

void FSCardStore::Close() {
  // Close may be called by the owner and again by the destructor; call_once closes the watcher a
  // single time.
  std::call_once(close_once_, [this] {
    if (watcher_) watcher_->Close();  // tells the runner it blocks
  });
}

}  // namespace quillnest::cards
