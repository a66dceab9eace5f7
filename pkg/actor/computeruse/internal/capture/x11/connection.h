// One connection to the X server with the requests the backend shares:
// atoms by name, window properties, and errors that are recorded for the
// connection instead of ending the process, and a lost server that
// marks the connection broken instead of ending the process. Internal to this folder.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/x11/xlib.h"

namespace quillnest::computeruse::internal::capture::x11 {

// Holds SIGPIPE back on this thread while it lives. Xlib writes to the
// server's socket with plain writes, and a server that has gone would
// otherwise raise SIGPIPE and end the whole process; a SIGPIPE raised
// meanwhile is taken before the mask is restored. Every use of a
// connection runs under one.
class SigPipeHold {
 public:
  SigPipeHold();
  ~SigPipeHold();
  SigPipeHold(const SigPipeHold&) = delete;
  SigPipeHold& operator=(const SigPipeHold&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Not thread-safe: a connection is used by one thread at a time (the
// backend's connection under its lock, a clipboard connection by the one
// call or task that made it).
class Connection {
 public:
  // Connects to $DISPLAY; "XOpenDisplay failed" when it cannot.
  static Result<std::unique_ptr<Connection>> Open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* Dpy() const { return dpy_; }
  Window Root() const { return root_; }
  Atom Intern(const char* name);
  std::string AtomName(Atom atom);

  // Waits until the server has handled every request sent, and answers the
  // first X error code they caused since the last call (0 for none).
  int Sync();
  // Takes the events the server sent unasked (every client hears of a
  // keyboard map change), so they do not pile up, and brings Xlib's copy of
  // the keyboard map up to date. A damage report among them is kept for
  // TakeDamage, whoever drains.
  void DrainEvents();
  // The event type of the damage reports this connection asked for.
  void WatchDamage(int event_type) { damage_event_ = event_type; }
  // Whether a damage report arrived since the last call; clears it.
  bool TakeDamage();
  // True once the connection to the server is lost; nothing sent on it
  // arrives any more.
  bool Broken() const;

  // A property as 32-bit items (windows, atoms, cardinals); empty when the
  // window has none or is gone.
  std::vector<unsigned long> Property32(Window w, Atom property, Atom type);
  // A property's bytes of any type, with the type it has; read whole.
  struct Bytes8 {
    Atom type = kNone;
    std::string data;
  };
  Bytes8 PropertyBytes(Window w, Atom property, bool remove);

  // A client message to `w` (or, with `to_root`, to the root window for the
  // window manager) carrying five longs; false when Xlib refused it.
  bool SendClientMessage(Window w, Atom type, const long data[5], bool to_root);

 private:
  Connection() = default;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  std::map<std::string, Atom> atoms_;
  int damage_event_ = -1;
  bool damaged_ = false;
};

}  // namespace quillnest::computeruse::internal::capture::x11
