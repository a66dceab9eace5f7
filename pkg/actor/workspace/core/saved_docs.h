// What each of the workspace's documents was last written as, so that a save
// that would write the same bytes again may leave the document alone. A
// creation changes the agent list and nothing else; writing the other nine
// documents again cost nine atomic replacements of a file (a new file, a
// sync and a rename each), more than the rest of the save.
//
// A document's bytes are trusted only after a write of it succeeded with no
// other write of it in flight at the same time: of two overlapping writes
// either may have landed last, so the document is unknown (and written
// again next time) until a write runs alone. A failed write leaves it
// unknown too. The owner must be the only writer of its documents.
//
// Thread-safe. The lock is held while an entry is looked at or recorded,
// never across the write itself.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillnest::workspace {

class SavedDocs {
 public:
  enum class Write {
    kAlways,     // every document is written
    kIfChanged,  // a document known to hold the bytes already is left alone
  };

  // True when `name` is to be written with `bytes`: always for kAlways,
  // and for kIfChanged unless the document is known to hold exactly these
  // bytes. The write then counts as in flight and the caller must end it
  // with Written.
  bool Begin(std::string_view name, std::string_view bytes, Write write) {
    std::lock_guard lk(mu_);
    auto it = docs_.find(name);
    if (it == docs_.end()) it = docs_.emplace(std::string(name), Entry{}).first;
    Entry& e = it->second;
    if (write == Write::kIfChanged && e.known && e.writing == 0 && e.bytes == bytes) return false;
    e.known = false;
    if (e.writing > 0) e.overlapped = true;
    ++e.writing;
    return true;
  }

  // Forgets every document's bytes (a load read them afresh); writes in
  // flight still end as they began.
  void Clear() {
    std::lock_guard lk(mu_);
    for (auto& [name, e] : docs_) {
      e.known = false;
      e.bytes.clear();
    }
  }

  // Ends a write begun by Begin; `bytes` are what it wrote, kept when it
  // succeeded (`ok`) and ran alone.
  void Written(std::string_view name, std::string bytes, bool ok) {
    std::lock_guard lk(mu_);
    auto it = docs_.find(name);
    if (it == docs_.end() || it->second.writing == 0) return;
    Entry& e = it->second;
    if (--e.writing > 0) return;
    if (ok && !e.overlapped) {
      e.bytes = std::move(bytes);
      e.known = true;
    } else {
      e.bytes.clear();
    }
    e.overlapped = false;
  }

 private:
  struct Entry {
    std::string bytes;        // what the document holds, when known
    bool known = false;       // bytes are what the store holds
    int writing = 0;          // writes in flight
    bool overlapped = false;  // two of the writes in flight ran at once
  };

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> docs_;  // guarded by mu_
};

}  // namespace quillnest::workspace
