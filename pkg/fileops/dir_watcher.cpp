// The inotify folder watcher.
#include "pkg/fileops/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;

namespace {

// Turns raw inotify records into merged WatchEvents for a callback. Start opens two descriptors
// and hands Loop to a runner job that shares ownership of the watcher, so the object lives at
// least until the loop returns. Loop polls the inotify descriptor beside an eventfd that Close
// writes to. Add and Remove may run on other threads meanwhile; they meet Loop in dirs_, the map
// from watch descriptor to folder guarded by mu_.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

}  // namespace

std::string WatchEventKind(const WatchEvent& e) {
  // The order of the tests decides for merged events: a file created, written and deleted within
  // one read has three bits set and counts as "remove".
  if (e.remove) return "remove";
  if (e.rename) return "rename";
  if (e.create) return "create";
  if (e.write) return "write";
  return {};
}

zb::Result<std::shared_ptr<DirWatcher>> DirWatcher::Start(Callback on_event) {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return zb::Fail(zb::Errorf("inotify_init1: {}", std::strerror(errno)));
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    // close may overwrite errno, so the eventfd error is saved first.
    const int err = errno;
    ::close(ifd);
    return zb::Fail(zb::Errorf("eventfd: {}", std::strerror(err)));
  }
  std::shared_ptr<DirWatcher> w(new DirWatcher(ifd, efd, std::move(on_event)));
  wendrel::concurrency::Go([w] {
    w->Loop();
    w->done_.Notify();
  });
  return w;
}

DirWatcher::DirWatcher(int inotify_fd, int wake_fd, Callback on_event)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), on_event_(std::move(on_event)) {}

DirWatcher::~DirWatcher() {
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

zb::Status DirWatcher::Add(const std::string& dir) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
  if (wd < 0) return zb::Fail(zb::Errorf("add watch {}: {}", dir, std::strerror(errno)));
  std::lock_guard lk(mu_);
  // inotify returns the descriptor it already has when a watched folder is added again, so this
  // replaces the entry rather than adding a second.
  dirs_[wd] = dir;
  return {};
}

void DirWatcher::Remove(const std::string& dir) {
  int wd = -1;
  {
    std::lock_guard lk(mu_);
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second != dir) continue;
      wd = it->first;
      dirs_.erase(it);
      break;
    }
  }
  // With the map entry already gone, records still queued for this descriptor find no folder in
  // Loop and are dropped.
  if (wd >= 0) (void)::inotify_rm_watch(inotify_fd_, wd);
}

void DirWatcher::Close() {
  std::call_once(close_once_, [this] {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    // Must not be reached from the callback: that runs on the very job awaited here.
    done_.Wait();
  });
}

void DirWatcher::Loop() {
  alignas(inotify_event) std::array<char, 64 * 1024> buf;
  for (;;) {
    std::array<pollfd, 2> fds = {{{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    int n = 0;
    {
      const wendrel::concurrency::BlockingScope blocking;
      n = ::poll(fds.data(), fds.size(), -1);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Nothing reads the eventfd, so it stays ready once Close has written; testing it first lets
    // Close win over pending folder events.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t len = ::read(inotify_fd_, buf.data(), buf.size());
    if (len <= 0) {
      if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    std::vector<WatchEvent> merged;
    bool overflow = false;
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
      // Records vary in length: ev->len counts the name with its padding, and is 0 for an event on
      // the folder itself.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) overflow = true;
      if ((ev->mask & (IN_IGNORED | IN_Q_OVERFLOW)) != 0) continue;
      std::string dir;
      {
        std::lock_guard lk(mu_);
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        dir = it->second;
      }
      std::string path = ev->len == 0 ? dir : dir + "/" + ev->name;
      // Looked up afresh for each record, as push_back may move the elements.
      WatchEvent* e = nullptr;
      for (WatchEvent& m : merged) {
        if (m.path == path) e = &m;
      }
      if (e == nullptr) {
        merged.push_back(WatchEvent{.path = std::move(path)});
        e = &merged.back();
      }
      e->create = e->create || (ev->mask & IN_CREATE) != 0;
      e->write = e->write || (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
      e->remove = e->remove || (ev->mask & IN_DELETE) != 0;
      e->rename = e->rename || (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0;
      e->attrib = e->attrib || (ev->mask & IN_ATTRIB) != 0;
    }
    // mu_ is not held here, so the callback may call Add or Remove.
    for (const WatchEvent& e : merged) on_event_(e);
    if (overflow) on_event_(WatchEvent{.path = {}, .overflow = true});
  }
}

}  // namespace quillnest::fileops
