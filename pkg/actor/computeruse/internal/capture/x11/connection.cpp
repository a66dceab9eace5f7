// Connections to the X server and the process-wide X error handler.
//
// Xlib reports a failed request to one handler for the whole process, whose
// default prints the error and exits. The handler installed here records an
// error of one of the backend's own connections for that connection's next
// Sync and hands errors of any other connection (the desktop window's GTK,
// for one) to the handler that was installed before it. The same goes for
// the handler of a lost connection.
#include "pkg/actor/computeruse/internal/capture/x11/connection.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/x11/dead_display.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

struct ErrorBook {
  struct Entry {
    int first_error = 0;  // since the last Sync
    bool broken = false;  // the server connection is lost
  };
  std::mutex mu;
  std::map<Display*, Entry> entries;      // guarded by mu; the backend's connections only
  XErrorHandler previous = nullptr;       // written once, before any connection is registered
  XIOErrorHandler previous_io = nullptr;  // likewise
};

ErrorBook& Book() {
  static zb::NoDestructor<ErrorBook> book;
  return *book;
}

int OnXError(Display* dpy, XErrorEvent* event) {
  ErrorBook& book = Book();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(book.mu);
    auto it = book.entries.find(dpy);
    if (it != book.entries.end()) {
      if (it->second.first_error == 0) it->second.first_error = event->error_code;
      return 0;
    }
    previous = book.previous;
  }
  return previous != nullptr ? previous(dpy, event) : 0;
}

// Xlib's default ends the process when a connection to the server is lost;
// losing the desktop must not end the program, so one of the backend's
// connections is only marked, and every later operation on it fails. Both
// the handler and the exit handler return, which Xlib allows.
bool MarkBroken(Display* dpy) {
  std::lock_guard lock(Book().mu);
  auto it = Book().entries.find(dpy);
  if (it == Book().entries.end()) return false;
  it->second.broken = true;
  return true;
}

int OnIOError(Display* dpy) {
  if (MarkBroken(dpy)) return 0;
  XIOErrorHandler previous = Book().previous_io;
  return previous != nullptr ? previous(dpy) : 0;
}

void OnIOExit(Display* dpy, void*) { MarkBroken(dpy); }

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    Book().previous = XSetErrorHandler(OnXError);
    Book().previous_io = XSetIOErrorHandler(OnIOError);
  });
}

}  // namespace

SigPipeHold::SigPipeHold() {
  sigset_t pipe_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigPipeHold::~SigPipeHold() {
  if (!was_pending_ && !sigismember(&old_, SIGPIPE)) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Result<std::unique_ptr<Connection>> Connection::Open() {
  InstallOnce();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return zb::Fail("XOpenDisplay failed");
  {
    std::lock_guard lock(Book().mu);
    Book().entries[dpy] = {};
  }
  XSetIOErrorExitHandler(dpy, OnIOExit, nullptr);
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = dpy;
  c->root_ = DefaultRootWindow(dpy);
  return c;
}

Connection::~Connection() {
  if (dpy_ == nullptr) return;
  if (Broken()) MarkDisplayDead(dpy_);  // frees the connection without a word to the server
  XCloseDisplay(dpy_);
  std::lock_guard lock(Book().mu);
  Book().entries.erase(dpy_);
}

Atom Connection::Intern(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  const Atom atom = XInternAtom(dpy_, name, 0);
  atoms_.emplace(name, atom);
  return atom;
}

std::string Connection::AtomName(Atom atom) {
  if (atom == kNone) return "";
  char* name = XGetAtomName(dpy_, atom);
  if (name == nullptr) return "";
  std::string out = name;
  XFree(name);
  return out;
}

int Connection::Sync() {
  if (Broken()) return BadImplementation;
  XSync(dpy_, 0);
  std::lock_guard lock(Book().mu);
  ErrorBook::Entry& e = Book().entries[dpy_];
  const int out = e.first_error != 0 ? e.first_error : (e.broken ? BadImplementation : 0);
  e.first_error = 0;
  return out;
}

void Connection::DrainEvents() {
  while (XPending(dpy_) > 0) {
    XEvent event{};
    XNextEvent(dpy_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (event.type == damage_event_) damaged_ = true;
  }
}

bool Connection::TakeDamage() {
  const bool out = damaged_;
  damaged_ = false;
  return out;
}

bool Connection::Broken() const {
  {
    std::lock_guard lock(Book().mu);
    auto it = Book().entries.find(dpy_);
    if (it == Book().entries.end() || it->second.broken) return true;
  }
  // A server that has gone is seen on the socket before Xlib has to find
  // out by failing a request: that path of Xlib's is best not taken.
  pollfd p{ConnectionNumber(dpy_), POLLIN | POLLRDHUP, 0};
  bool gone = false;
  if (poll(&p, 1, 0) > 0) {
    char c = 0;
    gone = (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 ||
           ((p.revents & POLLIN) != 0 && recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
  }
  if (gone) {
    MarkBroken(dpy_);
    MarkDisplayDead(dpy_);
  }
  return gone;
}

std::vector<unsigned long> Connection::Property32(Window w, Atom property, Atom type) {
  Atom actual = kNone;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy_, w, property, 0, 1 << 20, 0, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

Connection::Bytes8 Connection::PropertyBytes(Window w, Atom property, bool remove) {
  Bytes8 out;
  Atom actual = kNone;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A property is never larger than the server's largest request, so one
  // read with a length beyond that takes it whole.
  const int rc = XGetWindowProperty(dpy_, w, property, 0, 1L << 28, remove ? 1 : 0, AnyPropertyType, &actual, &format,
                                    &count, &after, &data);
  if (rc == Success && actual != kNone && data != nullptr) {
    out.type = actual;
    if (format == 32) {
      // 32-bit items arrive as longs; keep the 32 bits of each.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(items[i]);
        out.data.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      out.data.append(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool Connection::SendClientMessage(Window w, Atom type, const long data[5], bool to_root) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  const long mask = to_root ? (SubstructureRedirectMask | SubstructureNotifyMask) : NoEventMask;
  const int sent = XSendEvent(dpy_, to_root ? root_ : w, 0, mask, &event);
  XFlush(dpy_);
  return sent != 0;
}

}  // namespace quillnest::computeruse::internal::capture::x11
