// The list of owners whose last save failed, and the data folder's
// refusal of writes.
#include "pkg/persist/unsaved.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zarvo/base/no_destructor.h"

namespace quillnest::persist {

namespace {

struct UnsavedList {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_owner;  // guarded by mu
  std::set<std::string, std::less<>> dropped;                // guarded by mu; owners gone for good
  std::string data_folder_refusal;                           // guarded by mu
  // The data folder's watchers by number; guarded by mu. Each is held
  // shared, so a call runs on a copy taken under mu.
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> watchers;
  std::uint64_t next_watcher = 0;  // guarded by mu
};

// Read by the program after every actor has stopped, as it exits.
UnsavedList& List() {
  static zarvo::base::NoDestructor<UnsavedList> list;
  return *list;
}

}  // namespace

void RecordUnsaved(std::string_view owner, const zarvo::base::Error& err) {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  if (l.dropped.contains(owner)) return;
  l.by_owner.insert_or_assign(std::string(owner), err.Text());
}

void DropOwner(std::string_view owner) {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  if (auto it = l.by_owner.find(owner); it != l.by_owner.end()) l.by_owner.erase(it);
  l.dropped.emplace(owner);
}

void ClearUnsaved(std::string_view owner) {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  if (auto it = l.by_owner.find(owner); it != l.by_owner.end()) l.by_owner.erase(it);
}

zarvo::base::Status NoteFinalSave(std::string_view owner, zarvo::base::Status saved) {
  if (saved) {
    ClearUnsaved(owner);
  } else {
    RecordUnsaved(owner, saved.error());
  }
  return saved;
}

std::vector<std::pair<std::string, std::string>> Unsaved() {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  return {l.by_owner.begin(), l.by_owner.end()};
}

void NoteDataFolderWrite(const zarvo::base::Status& written) {
  UnsavedList& l = List();
  std::vector<std::shared_ptr<const std::function<void()>>> tell;
  {
    std::lock_guard lk(l.mu);
    const bool refused_before = !l.data_folder_refusal.empty();
    if (written) {
      l.data_folder_refusal.clear();
    } else {
      l.data_folder_refusal = written.error().Text();
    }
    if (refused_before == l.data_folder_refusal.empty()) {
      for (const auto& [_, w] : l.watchers) tell.push_back(w);
    }
  }
  for (const auto& w : tell) (*w)();
}

std::function<void()> WatchDataFolder(std::function<void()> changed) {
  UnsavedList& l = List();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(l.mu);
    id = l.next_watcher++;
    l.watchers.emplace(id, std::make_shared<const std::function<void()>>(std::move(changed)));
  }
  return [id] {
    UnsavedList& l = List();
    std::lock_guard lk(l.mu);
    l.watchers.erase(id);
  };
}

std::string DataFolderRefusal() {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  return l.data_folder_refusal;
}

}  // namespace quillnest::persist
