// Windows through the window manager's EWMH hints and processes from
// /proc. Nothing is cached: every call asks the server (and /proc) afresh.
// Requests to the window manager (focus, state, move, close) are client
// messages that it handles after the call returns; none waits for the
// window's answer, so a hung application cannot hold a caller.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/x11/state.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

constexpr long kRemove = 0;
constexpr long kAdd = 1;
constexpr long kFromPager = 2;  // EWMH source indication of a tool acting for the user

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ProcessName(std::int64_t pid) {
  if (pid <= 0) return "";
  std::string comm = ReadSmallFile(fmt::format("/proc/{}/comm", pid));
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  return comm;
}

std::string ProcessExePath(std::int64_t pid) {
  char buf[1024];
  const ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The parent's pid: the second field after the command name, which is
// parenthesised and may itself hold spaces or parentheses.
std::int64_t ParentPid(std::int64_t pid) {
  const std::string stat = ReadSmallFile(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::int64_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return zb::ToLowerAscii(haystack).find(zb::ToLowerAscii(needle)) != std::string::npos;
}

bool FilterMatches(const WindowFilter& f, const capture::WindowInfo& w) {
  if (f.PID > 0 && f.PID != w.PID) return false;
  if (!f.ProcessName.empty() && !Contains(w.ProcessName, f.ProcessName)) return false;
  if (!f.TitlePattern.empty() && !Contains(w.Title, f.TitlePattern)) return false;
  return true;
}

// The window queries, each REQUIRES: the backend's lock held.
struct Query {
  Connection& c;

  std::vector<unsigned long> States(Window w) { return c.Property32(w, c.Intern("_NET_WM_STATE"), XA_ATOM); }
  bool HasState(const std::vector<unsigned long>& states, const char* name) {
    return std::find(states.begin(), states.end(), c.Intern(name)) != states.end();
  }

  std::vector<unsigned long> ClientList(bool stacking) {
    return c.Property32(c.Root(), c.Intern(stacking ? "_NET_CLIENT_LIST_STACKING" : "_NET_CLIENT_LIST"), XA_WINDOW);
  }

  // A window of type normal or dialog, or of no type, that is not kept
  // off the task bar.
  bool IsAppWindow(Window w) {
    const std::vector<unsigned long> types = c.Property32(w, c.Intern("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (!types.empty() && types[0] != c.Intern("_NET_WM_WINDOW_TYPE_NORMAL") &&
        types[0] != c.Intern("_NET_WM_WINDOW_TYPE_DIALOG")) {
      return false;
    }
    return !HasState(States(w), "_NET_WM_STATE_SKIP_TASKBAR");
  }

  // Shown, or minimised by the window manager (as a minimised window is
  // still a visible one to the user's task bar).
  bool IsVisible(Window w, const XWindowAttributes& attrs) {
    return attrs.map_state == IsViewable || HasState(States(w), "_NET_WM_STATE_HIDDEN");
  }

  std::string Title(Window w) {
    Connection::Bytes8 name = c.PropertyBytes(w, c.Intern("_NET_WM_NAME"), false);
    if (!name.data.empty()) return name.data;
    char* legacy = nullptr;
    std::string out;
    if (XFetchName(c.Dpy(), w, &legacy) != 0 && legacy != nullptr) out = legacy;
    if (legacy != nullptr) XFree(legacy);
    return out;
  }

  std::int64_t Pid(Window w) {
    const std::vector<unsigned long> pid = c.Property32(w, c.Intern("_NET_WM_PID"), XA_CARDINAL);
    return pid.empty() ? 0 : static_cast<std::int64_t>(pid[0]);
  }

  std::string ClassName(Window w) {
    XClassHint hint{nullptr, nullptr};
    std::string out;
    if (XGetClassHint(c.Dpy(), w, &hint) != 0 && hint.res_class != nullptr) out = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return out;
  }

  Window Active() {
    const std::vector<unsigned long> active = c.Property32(c.Root(), c.Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return active.empty() ? 0 : static_cast<Window>(active[0]);
  }

  // The outer rectangle: the client's area on the root window widened by
  // the frame the window manager drew around it.
  Result<Rectangle> Rect(Window w, XWindowAttributes* attrs_out) {
    c.Sync();  // an earlier request's error is not this window's
    XWindowAttributes attrs{};
    const int got = XGetWindowAttributes(c.Dpy(), w, &attrs);
    int x = 0, y = 0;
    Window child = 0;
    if (got != 0) XTranslateCoordinates(c.Dpy(), w, c.Root(), 0, 0, &x, &y, &child);
    if (c.Sync() != 0 || got == 0) return zb::Fail("XGetWindowAttributes failed");
    std::vector<unsigned long> frame = c.Property32(w, c.Intern("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    frame.resize(4, 0);  // left, right, top, bottom
    if (attrs_out != nullptr) *attrs_out = attrs;
    const auto left = static_cast<std::int64_t>(frame[0]), right = static_cast<std::int64_t>(frame[1]);
    const auto top = static_cast<std::int64_t>(frame[2]), bottom = static_cast<std::int64_t>(frame[3]);
    return capture::Rect(x - left, y - top, x + attrs.width + right, y + attrs.height + bottom);
  }

  Result<capture::WindowInfo> Describe(Window w) {
    XWindowAttributes attrs{};
    Result<Rectangle> rect = Rect(w, &attrs);
    if (!rect) return zb::Fail(zb::Wrapf(rect.error(), "XGetWindowAttributes: {}", rect.error().Text()));
    capture::WindowInfo info;
    info.ID = static_cast<std::int64_t>(w);
    info.Title = Title(w);
    info.Bounds = *rect;
    info.IsVisible = IsVisible(w, attrs);
    info.PID = Pid(w);
    info.ProcessName = ProcessName(info.PID);
    return info;
  }
};

// REQUIRES: the backend's lock held. One window, matched against the filter.
Result<std::vector<capture::WindowInfo>> OneWindow(Query& q, Window w, const WindowFilter& filter) {
  if (w == 0) return std::vector<capture::WindowInfo>{};
  Result<capture::WindowInfo> info = q.Describe(w);
  if (!info) return zb::Fail(info.error());
  if (!FilterMatches(filter, *info)) return std::vector<capture::WindowInfo>{};
  return std::vector<capture::WindowInfo>{*info};
}

}  // namespace

Result<std::vector<capture::WindowInfo>> Backend::FilteredWindows(const WindowFilter& filter) {
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return zb::Fail(ok.error());
  Query q{*s_->conn};
  if (filter.AtPoint) {
    // The topmost shown client window whose outer rectangle holds the point.
    std::vector<unsigned long> stack = q.ClientList(true);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      XWindowAttributes attrs{};
      Result<Rectangle> r = q.Rect(static_cast<Window>(*it), &attrs);
      if (!r || attrs.map_state != IsViewable) continue;
      const Point p = *filter.AtPoint;
      if (p.X >= r->Min.X && p.X < r->Max.X && p.Y >= r->Min.Y && p.Y < r->Max.Y) {
        return OneWindow(q, static_cast<Window>(*it), filter);
      }
    }
    return std::vector<capture::WindowInfo>{};
  }
  if (filter.ForegroundOnly) return OneWindow(q, q.Active(), filter);
  std::vector<capture::WindowInfo> out;
  for (unsigned long id : q.ClientList(false)) {
    const auto w = static_cast<Window>(id);
    XWindowAttributes attrs{};
    Result<Rectangle> rect = q.Rect(w, &attrs);
    if (!rect) continue;
    const bool visible = q.IsVisible(w, attrs);
    if (!filter.IncludeInvisible) {
      if (!visible || !q.IsAppWindow(w)) continue;
      if (rect->Dx() < 10 || rect->Dy() < 10) continue;
    }
    capture::WindowInfo info;
    info.ID = static_cast<std::int64_t>(w);
    info.Title = q.Title(w);
    info.Bounds = *rect;
    info.IsVisible = visible;
    info.PID = q.Pid(w);
    info.ProcessName = ProcessName(info.PID);
    if (FilterMatches(filter, info)) out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<capture::WindowInfo>> Backend::Windows() { return FilteredWindows(WindowFilter{}); }

Result<DetailedWindowInfo> Backend::WindowInfo(std::int64_t window_id) {
  if (window_id == 0) return zb::Fail("invalid windowID");
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return zb::Fail(ok.error());
  Query q{*s_->conn};
  const auto w = static_cast<Window>(window_id);
  Result<capture::WindowInfo> info = q.Describe(w);
  if (!info) return zb::Fail(info.error());
  DetailedWindowInfo out;
  static_cast<capture::WindowInfo&>(out) = *info;
  const std::vector<unsigned long> states = q.States(w);
  if (q.HasState(states, "_NET_WM_STATE_HIDDEN")) {
    out.State = "minimized";
  } else if (q.HasState(states, "_NET_WM_STATE_MAXIMIZED_VERT") && q.HasState(states, "_NET_WM_STATE_MAXIMIZED_HORZ")) {
    out.State = "maximized";
  } else {
    out.State = "normal";
  }
  out.IsTopmost = q.HasState(states, "_NET_WM_STATE_ABOVE");
  out.ClassName = q.ClassName(w);
  out.IsForeground = q.Active() == w;
  return out;
}

Status Backend::FocusWindow(std::int64_t window_id) {
  if (window_id == 0) return zb::Fail("invalid windowID");
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return ok;
  Connection& c = *s_->conn;
  // The window manager restores a minimised window it is asked to activate.
  const long data[5] = {kFromPager, CurrentTime, 0, 0, 0};
  if (!c.SendClientMessage(static_cast<Window>(window_id), c.Intern("_NET_ACTIVE_WINDOW"), data, true)) {
    return zb::Fail("XSendEvent(_NET_ACTIVE_WINDOW) failed");
  }
  return {};
}

Status Backend::SetWindowState(std::int64_t window_id, const std::string& state) {
  if (window_id == 0) return zb::Fail("invalid windowID");
  const std::string name = zb::ToLowerAscii(zb::TrimSpace(state));
  if (name != "restore" && name != "maximize" && name != "minimize") {
    return zb::Fail(fmt::format("unknown window state: {}", state));
  }
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return ok;
  Connection& c = *s_->conn;
  const auto w = static_cast<Window>(window_id);
  // As with the platform's show command, the outcome is not examined: a
  // window that is gone changes nothing.
  if (name == "minimize") {
    XIconifyWindow(c.Dpy(), w, DefaultScreen(c.Dpy()));
    c.Sync();
    return {};
  }
  const long change[5] = {name == "maximize" ? kAdd : kRemove,
                          static_cast<long>(c.Intern("_NET_WM_STATE_MAXIMIZED_VERT")),
                          static_cast<long>(c.Intern("_NET_WM_STATE_MAXIMIZED_HORZ")), kFromPager, 0};
  if (name == "restore") {
    const long activate[5] = {kFromPager, CurrentTime, 0, 0, 0};
    c.SendClientMessage(w, c.Intern("_NET_ACTIVE_WINDOW"), activate, true);
  }
  c.SendClientMessage(w, c.Intern("_NET_WM_STATE"), change, true);
  c.Sync();
  return {};
}

Status Backend::MoveWindow(std::int64_t window_id, std::int64_t x, std::int64_t y, std::int64_t width,
                           std::int64_t height) {
  if (window_id == 0) return zb::Fail("invalid windowID");
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return ok;
  Connection& c = *s_->conn;
  const auto w = static_cast<Window>(window_id);
  c.Sync();
  XWindowAttributes attrs{};
  const int got = XGetWindowAttributes(c.Dpy(), w, &attrs);
  if (c.Sync() != 0 || got == 0) return zb::Fail("XSendEvent(_NET_MOVERESIZE_WINDOW) failed");
  // A position of (0, 0) keeps the place and a size of 0 x 0 the size. The
  // position is the frame's top-left corner (north-west gravity); the size
  // is the outer one, so the frame is taken off for the client.
  long flags = 1 /* NorthWestGravity */ | (kFromPager << 12);
  if (x != 0 || y != 0) flags |= (1L << 8) | (1L << 9);
  std::int64_t client_w = width, client_h = height;
  if (width != 0 || height != 0) {
    flags |= (1L << 10) | (1L << 11);
    std::vector<unsigned long> frame = c.Property32(w, c.Intern("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    frame.resize(4, 0);
    client_w = std::max<std::int64_t>(1, width - static_cast<std::int64_t>(frame[0] + frame[1]));
    client_h = std::max<std::int64_t>(1, height - static_cast<std::int64_t>(frame[2] + frame[3]));
  }
  const long data[5] = {flags, static_cast<long>(static_cast<std::int32_t>(x)),
                        static_cast<long>(static_cast<std::int32_t>(y)), static_cast<long>(client_w),
                        static_cast<long>(client_h)};
  if (!c.SendClientMessage(w, c.Intern("_NET_MOVERESIZE_WINDOW"), data, true)) {
    return zb::Fail("XSendEvent(_NET_MOVERESIZE_WINDOW) failed");
  }
  return {};
}

Status Backend::CloseWindow(std::int64_t window_id) {
  if (window_id == 0) return zb::Fail("invalid windowID");
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return ok;
  Connection& c = *s_->conn;
  // The window is asked, as its close button would; what it answers (a
  // confirmation, nothing) is its own.
  const long data[5] = {static_cast<long>(c.Intern("WM_DELETE_WINDOW")), CurrentTime, 0, 0, 0};
  c.SendClientMessage(static_cast<Window>(window_id), c.Intern("WM_PROTOCOLS"), data, false);
  c.Sync();
  return {};
}

Result<std::vector<ProcessInfo>> Backend::Processes(const std::string& name_filter, std::int64_t pid) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return zb::Fail("opendir(/proc) failed");
  std::vector<std::int64_t> pids;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      pids.push_back(std::stoll(name));
    }
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  const std::string filter = zb::ToLowerAscii(zb::TrimSpace(name_filter));
  std::vector<ProcessInfo> out;
  for (std::int64_t p : pids) {
    if (pid > 0 && p != pid) continue;
    const std::string name = ProcessName(p);
    if (name.empty()) continue;  // ended while listed
    if (!filter.empty() && zb::ToLowerAscii(name).find(filter) == std::string::npos) continue;
    out.push_back(ProcessInfo{p, ParentPid(p), name, ProcessExePath(p)});
  }
  return out;
}

}  // namespace quillnest::computeruse::internal::capture::x11
