// The embedded key-value backend (registry name "leveldb"): a store's
// documents, append streams and stream counters in one LevelDB database in
// the folder <DataDir>/leveldb/<Prefix>.
//
// Key layout (names are taken byte for byte, never cleaned):
//   "d:" + name                     the document's JSON encoding
//   "a:" + name + 0x00 + seq (8 B)  one appended record, seq from 1, big-endian
//   "s:" + name                     the last seq used for the name (8 B)
// The 0x00 sorts before "/", so a name's records come before those of the
// names below it, and in append order.
//
// One database handle per folder is shared by every store opened on it in
// this process and closed with the last Close; a second process on the
// same folder is refused (the file "<folder>.holder" names the holder).
//
// Locks: the handle table's mutex serialises opening and closing; one
// append mutex for the whole backend makes each counter's
// read-increment-write indivisible; each handle's reader-writer lock keeps
// operations (shared) apart from the final close (exclusive), so a closed
// store fails cleanly instead of touching a closed database. Other
// operations rely on LevelDB's own thread safety.
#pragma once

#include <atomic>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

class LevelDBPersist final : public Persist,
                             public Saver,
                             public Lister,
                             public PrefixScanner,
                             public Appender,
                             public Closer {
 public:
  struct Handle;  // the shared open database (leveldb_persist.cpp)

  LevelDBPersist(std::shared_ptr<Handle> h, std::string dir);
  ~LevelDBPersist() override;

  using Persist::Load;
  using Persist::Save;
  Status Delete(std::string_view name) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Save(std::string_view name, ConstValueRef value) override;
  Status SaveAll(const std::vector<Doc>& docs) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Result<std::vector<KV>> ScanPrefix(std::string_view prefix) override;
  Result<std::vector<KV>> ScanPrefixReverse(std::string_view prefix, int limit) override;
  Status Append(std::string_view name, std::string_view data) override;
  // Gives the handle back; the last store on the folder closes the database
  // and removes the holder file. Later calls on this store fail.
  Status Close() override;

  const std::string& dir() const { return dir_; }

 private:
  std::shared_ptr<Handle> h_;
  const std::string dir_;
  std::atomic<bool> closed_{false};
};

// Opens the store on `dir` (created with its parents when missing), sharing
// the handle of a store already open on the same folder text.
Result<std::shared_ptr<LevelDBPersist>> OpenLevelDBPersist(const std::string& dir);

// The registry's factory: requires DataDir; the folder is
// DataDir/leveldb/Prefix.
Result<std::shared_ptr<Persist>> LevelDBFactory(const PersistConfig& config);

// Writes the write buffer of each open database that was written since to
// disk, so that the memory it held goes back. A busy spell fills them (a
// few megabytes each) and they would stay full through any rest; this runs
// when the program rests, and a store reads the same afterwards.
void FlushLevelDBWriteBuffers();

// "<dir>.holder": who has the folder open, "pid@host\n".
std::string LevelDBHolderMarker(const std::string& dir);

// The smallest key above every key that begins with `prefix`: its last byte
// below 0xff raised by one, the bytes after it dropped; nullopt when the
// prefix is all 0xff bytes (or empty).
std::optional<std::string> PrefixEnd(std::string_view prefix);

}  // namespace quillnest::persist
