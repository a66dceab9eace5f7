// The process's slot for the plug-in host's answer.
#include "pkg/pluginreach/pluginreach.h"

#include <mutex>

#include "zarvo/base/no_destructor.h"

namespace quillnest::pluginreach {

namespace {

// `mu` guards `reach`, which is copied out before it is asked.
struct Slot {
  std::mutex mu;
  std::shared_ptr<const Reach> reach;  // guarded by mu
};
Slot& TheSlot() {
  static zarvo::base::NoDestructor<Slot> slot;
  return *slot;
}

// Takes its answer out again when dropped, unless another replaced it.
struct Handle {
  std::shared_ptr<const Reach> mine;
  ~Handle() {
    std::lock_guard lk(TheSlot().mu);
    if (TheSlot().reach == mine) TheSlot().reach.reset();
  }
};

}  // namespace

std::shared_ptr<void> Install(Reach reach) {
  auto handle = std::make_shared<Handle>();
  handle->mine = std::make_shared<const Reach>(std::move(reach));
  std::lock_guard lk(TheSlot().mu);
  TheSlot().reach = handle->mine;
  return handle;
}

std::vector<std::string> FoldersOf(std::string_view plugin_id) {
  std::shared_ptr<const Reach> reach;
  {
    std::lock_guard lk(TheSlot().mu);
    reach = TheSlot().reach;
  }
  if (!reach || !*reach || plugin_id.empty()) return {};
  return (*reach)(plugin_id);
}

}  // namespace quillnest::pluginreach
