// What the backend's sources share: its connection with the lock that
// guards it, the keyboard map's borrowed keys, and the clipboard task.
// Internal to this folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/a11y/client.h"
#include "pkg/actor/computeruse/internal/capture/x11/connection.h"
#include "pkg/actor/computeruse/internal/capture/x11/shm_image.h"
#include "pkg/actor/computeruse/internal/capture/x11/x11.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::computeruse::internal::capture::x11 {

// The clipboard task's stop flag and its end, shared with the task.
struct SelectionOwner {
  std::atomic<bool> stop{false};
  wendrel::concurrency::Signal done;
};

struct Backend::State {
  BaseCapturer base;

  std::mutex mu;
  std::unique_ptr<Connection> conn;  // guarded by mu; null once closed
  bool has_xtest = false;            // guarded by mu
  // Keycodes with no symbol in the map, lent to characters the map lacks;
  // what each one carries now, and the order they were last used in.
  std::vector<KeyCode> spare;          // guarded by mu
  std::map<KeySym, KeyCode> borrowed;  // guarded by mu
  std::vector<KeyCode> borrow_order;   // guarded by mu; least recently used first

  bool has_shm = false;  // guarded by mu; the server shares pixels through memory
  ShmImage shm;          // guarded by mu; released before conn goes
  // What tells an unchanged screen: the damage object watching the root
  // window (0 without the extension), the number of grabs made so far,
  // and which grab and stored frame hold the newest pixels unmarked.
  XID damage = 0;                 // guarded by mu; destroyed before conn goes
  std::uint64_t grabs = 0;        // guarded by mu
  std::uint64_t clean_grab = 0;   // guarded by mu
  std::uint64_t clean_frame = 0;  // guarded by mu; the FrameIndex of that stored frame

  // The stored last frame's copy is made in buffers of an earlier one that
  // nothing holds any more, so a steady run of captures maps no new
  // memory for it: the frame the base holds now, and the one it held
  // before (written only once its use count shows no other holder).
  std::mutex store_mu;
  std::shared_ptr<Frame> stored;         // guarded by store_mu
  std::shared_ptr<Frame> stored_before;  // guarded by store_mu

  // The displays, read once when the backend opens; written only then.
  mutable std::shared_mutex displays_mu;
  std::vector<DisplayInfo> displays;  // guarded by displays_mu

  // The accessibility helper's client; thread-safe itself. Made with the
  // backend, it starts no process until an element is asked for.
  std::unique_ptr<a11y::Client> uia;

  std::mutex owner_mu;
  std::shared_ptr<SelectionOwner> owner;  // guarded by owner_mu; the task serving the clipboard
};

// The backend's lock, with SIGPIPE held back while the connection is used.
class ConnectionLock {
 public:
  explicit ConnectionLock(Backend::State& s) : lock_(s.mu) {}

 private:
  SigPipeHold hold_;  // taken before the lock, given back after it
  std::lock_guard<std::mutex> lock_;
};

// The monitors XRandR reports (one display of the whole screen when it
// reports none), with DPI from their size in millimetres (96 when unknown).
std::vector<DisplayInfo> ReadDisplays(Connection& c);
// Whether the server offers the MIT-SHM extension.
bool HasShm(Connection& c);
// A damage object reporting, as one event per quiet spell, that something
// was drawn on the screen; 0 when the server lacks the extension.
XID WatchRootDamage(Connection& c);
// Whether the window is mapped and shown; takes s.mu.
bool WindowViewable(Backend::State& s, std::int64_t window_id);

// REQUIRES: s.mu held. Fails once the backend is closed or the server
// connection is lost.
Status Usable(const Backend::State& s);

}  // namespace quillnest::computeruse::internal::capture::x11
