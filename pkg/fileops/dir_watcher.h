// A watcher of many folders (each folder's direct entries, not its
// subfolders) over inotify. Its read loop is a job on the runtime's runner
// that tells the runner while it waits; the events of one read are merged
// per path, their operation bits joined, and handed to the callback in the
// order they first came, then one overflow event if the kernel lost some.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::fileops {

struct WatchEvent {
  std::string path;  // the folder joined with the entry's name
  bool create = false;
  bool write = false;
  bool remove = false;
  bool rename = false;  // moved out of or into a watched folder
  bool attrib = false;
  // The kernel's queue overflowed and events were lost: anything may have
  // changed in the watched folders. Such an event has no path.
  bool overflow = false;
};

// The event's kind: "remove", "rename", "create" or "write"; empty for an
// attribute change alone.
std::string WatchEventKind(const WatchEvent& e);

class DirWatcher {
 public:
  using Callback = std::function<void(const WatchEvent&)>;
  // Starts the read loop; the callback runs on the loop's job, one event at
  // a time.
  static zarvo::base::Result<std::shared_ptr<DirWatcher>> Start(Callback on_event);
  ~DirWatcher();

  zarvo::base::Status Add(const std::string& dir);
  // A folder never added is no error.
  void Remove(const std::string& dir);
  // Ends the loop and waits for its job; runs once.
  void Close();

 private:
  DirWatcher(int inotify_fd, int wake_fd, Callback on_event);
  void Loop();

  const int inotify_fd_;
  const int wake_fd_;
  const Callback on_event_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder; guarded by mu_
  wendrel::concurrency::Signal done_;
  std::once_flag close_once_;
};

}  // namespace quillnest::fileops
