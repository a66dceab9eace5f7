// The list of owners whose last save failed, and the data folder's
// refusal of writes.
#include "pkg/persist/unsaved.h"

#include <map>
#include <mutex>

#include "zarvo/base/no_destructor.h"

namespace quillnest::persist {

namespace {

struct UnsavedList {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_owner;  // guarded by mu
  std::string data_folder_refusal;                          // guarded by mu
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
  l.by_owner.insert_or_assign(std::string(owner), err.Text());
}

void ClearUnsaved(std::string_view owner) {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  if (auto it = l.by_owner.find(owner); it != l.by_owner.end()) l.by_owner.erase(it);
}

std::vector<std::pair<std::string, std::string>> Unsaved() {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  return {l.by_owner.begin(), l.by_owner.end()};
}

void NoteDataFolderWrite(const zarvo::base::Status& written) {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  if (written) {
    l.data_folder_refusal.clear();
  } else {
    l.data_folder_refusal = written.error().Text();
  }
}

std::string DataFolderRefusal() {
  UnsavedList& l = List();
  std::lock_guard lk(l.mu);
  return l.data_folder_refusal;
}

}  // namespace quillnest::persist
