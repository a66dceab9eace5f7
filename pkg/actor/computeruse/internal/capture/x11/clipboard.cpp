// The clipboard: the CLIPBOARD selection with the targets UTF8_STRING,
// image/png, text/uri-list and text/html.
//
// Each read and write opens a connection of its own, so a slow or hung
// selection owner holds up only that call (for at most kAnswerTimeout),
// never the backend's input. X keeps no clipboard data itself: after a
// write, a task of its own (a job on the runner) owns the selection on its
// connection and answers other clients' requests until another client
// takes the selection or the backend closes.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/internal/capture/x11/state.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(2);
constexpr int kOwnerPollMs = 100;  // how soon the owner task sees a stop
constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8"};

// Waits up to `ms` for the connection to have input.
void WaitReadable(Display* dpy, int ms) {
  pollfd p{ConnectionNumber(dpy), POLLIN, 0};
  wendrel::concurrency::BlockingScope blocking;
  poll(&p, 1, ms);
}

// One clipboard read: a connection and an unmapped window that receives the
// converted data.
class SelectionReader {
 public:
  static Result<SelectionReader> Open() {
    Result<std::unique_ptr<Connection>> conn = Connection::Open();
    if (!conn) return zb::Fail(conn.error());
    SelectionReader r;
    r.conn_ = std::move(*conn);
    Display* dpy = r.conn_->Dpy();
    r.window_ = XCreateSimpleWindow(dpy, r.conn_->Root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, r.window_, PropertyChangeMask);
    r.clipboard_ = r.conn_->Intern("CLIPBOARD");
    r.property_ = r.conn_->Intern("QUILLNEST_CLIPBOARD");
    return r;
  }

  bool HasOwner() { return XGetSelectionOwner(conn_->Dpy(), clipboard_) != kNone; }

  // The data of one target, or nullopt when the owner refuses it or does
  // not answer in time. Large data comes in increments (INCR), which are
  // read whole.
  std::optional<std::string> Convert(Atom target) {
    Display* dpy = conn_->Dpy();
    XConvertSelection(dpy, clipboard_, target, property_, window_, CurrentTime);
    XFlush(dpy);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    XEvent event{};
    if (!WaitFor(
            deadline, [&](const XEvent& e) { return e.type == SelectionNotify; }, event))
      return std::nullopt;
    if (event.xselection.property == kNone) return std::nullopt;
    Connection::Bytes8 got = conn_->PropertyBytes(window_, property_, true);
    if (got.type != conn_->Intern("INCR")) return got.data;
    std::string all;
    for (;;) {
      const bool more = WaitFor(
          deadline + kAnswerTimeout,
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
          },
          event);
      if (!more) return std::nullopt;
      Connection::Bytes8 chunk = conn_->PropertyBytes(window_, property_, true);
      if (chunk.data.empty()) return all;
      all += chunk.data;
    }
  }

  Connection& Conn() { return *conn_; }

  ~SelectionReader() {
    if (conn_ != nullptr && window_ != 0) XDestroyWindow(conn_->Dpy(), window_);
  }
  SelectionReader(SelectionReader&&) = default;

 private:
  SelectionReader() = default;

  template <class Pred>
  bool WaitFor(std::chrono::steady_clock::time_point deadline, Pred pred, XEvent& out) {
    Display* dpy = conn_->Dpy();
    for (;;) {
      if (conn_->Broken()) return false;
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &out);
        if (pred(out)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      WaitReadable(dpy, static_cast<int>(left.count()));
    }
  }

  std::unique_ptr<Connection> conn_;
  Window window_ = 0;
  Atom clipboard_ = kNone;
  Atom property_ = kNone;
};

// Text as the owner sent it; UTF-16 with a byte order mark (as some
// browsers send HTML) is turned into UTF-8.
std::string AsUtf8(std::string data) {
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE) {
    std::string out;
    for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
      char32_t unit = static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8);
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < data.size()) {
        const char32_t low = static_cast<unsigned char>(data[i + 2]) | (static_cast<unsigned char>(data[i + 3]) << 8);
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      if (unit >= 0xD800 && unit < 0xE000) unit = zb::kRuneError;
      zb::AppendRune(out, unit);
    }
    return out;
  }
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// At most the first 1,048,576 UTF-16 units of a clipboard text are read,
// as on other platforms; a character above U+FFFF counts two.
constexpr std::size_t kMaxTextUnits = 1 << 20;

std::string CapText(std::string text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const zb::DecodedRune r = zb::DecodeRune(std::string_view(text).substr(i));
    units += r.rune > 0xFFFF ? 2 : 1;
    if (units > kMaxTextUnits) {
      text.resize(i);
      break;
    }
    i += static_cast<std::size_t>(r.size);
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local paths of a text/uri-list: file URIs, percent-decoded, in order;
// comments and other schemes are left out.
std::vector<std::string> PathsOfUriList(const std::string& list) {
  std::vector<std::string> out;
  for (std::string_view line : zb::Split(list, '\n')) {
    line = zb::TrimSpace(line);
    if (line.empty() || line.front() == '#' || !line.starts_with("file://")) continue;
    line.remove_prefix(7);
    const std::size_t slash = line.find('/');  // after the host, if any
    if (slash == std::string_view::npos) continue;
    line.remove_prefix(slash);
    std::string path;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size() + 0 && HexValue(line[i + 1]) >= 0 && HexValue(line[i + 2]) >= 0) {
        path += static_cast<char>(HexValue(line[i + 1]) * 16 + HexValue(line[i + 2]));
        i += 2;
      } else {
        path += line[i];
      }
    }
    out.push_back(std::move(path));
  }
  return out;
}

std::string UriListOf(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    const std::string clean = ec ? p : abs.lexically_normal().string();
    out += "file://";
    for (unsigned char c : clean) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '-' || c == '_' || c == '.' || c == '~';
      out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    out += "\r\n";
  }
  return out;
}

using TargetData = std::vector<std::pair<std::string, std::string>>;  // target name, bytes

// Answers other clients' requests for the selection until another client
// takes it or `owner` is told to stop; then drops the window and the
// connection. Runs as a job of its own.
void ServeSelection(std::shared_ptr<Connection> conn, Window window, std::vector<std::pair<Atom, std::string>> data,
                    std::shared_ptr<SelectionOwner> owner) {
  const SigPipeHold hold;
  Display* dpy = conn->Dpy();
  const Atom targets = conn->Intern("TARGETS");
  const long max_bytes =
      (XExtendedMaxRequestSize(dpy) > 0 ? XExtendedMaxRequestSize(dpy) : XMaxRequestSize(dpy)) * 4 - 1024;
  bool owned = true;
  while (owned && !owner->stop && !conn->Broken()) {
    while (owned && XPending(dpy) > 0) {
      XEvent event{};
      XNextEvent(dpy, &event);
      if (event.type == SelectionClear) {
        owned = false;
        break;
      }
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.time = req.time;
      reply.xselection.property = kNone;
      const Atom property = req.property != kNone ? req.property : req.target;
      if (req.target == targets) {
        std::vector<long> list{static_cast<long>(targets)};
        for (const auto& [atom, bytes] : data) list.push_back(static_cast<long>(atom));
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
      } else {
        for (const auto& [atom, bytes] : data) {
          // Data beyond one request would need an incremental transfer,
          // which is refused instead.
          if (atom != req.target || static_cast<long>(bytes.size()) > max_bytes) continue;
          XChangeProperty(dpy, req.requestor, property, atom, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
          reply.xselection.property = property;
          break;
        }
      }
      XSendEvent(dpy, req.requestor, 0, NoEventMask, &reply);
      XFlush(dpy);
      conn->Sync();  // a requestor that went away is no failure of ours
    }
    if (owned && !owner->stop) WaitReadable(dpy, kOwnerPollMs);
  }
  if (!conn->Broken()) {
    XDestroyWindow(dpy, window);
    conn->Sync();
  }
  conn.reset();  // disconnects while SIGPIPE is held back
  owner->done.Notify();
}

}  // namespace

namespace {

// Takes the selection with `data` and leaves a task serving it.
Status Own(Backend::State& s, const TargetData& data) {
  {
    const ConnectionLock lock(s);
    if (Status ok = Usable(s); !ok) return ok;
  }
  const SigPipeHold hold;
  Result<std::unique_ptr<Connection>> opened = Connection::Open();
  if (!opened) return zb::Fail(opened.error());
  std::shared_ptr<Connection> conn = std::move(*opened);
  Display* dpy = conn->Dpy();
  const Window window = XCreateSimpleWindow(dpy, conn->Root(), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = conn->Intern("CLIPBOARD");
  std::vector<std::pair<Atom, std::string>> by_atom;
  for (const auto& [target, bytes] : data) by_atom.emplace_back(conn->Intern(target.c_str()), bytes);
  XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(dpy, clipboard) != window || conn->Broken()) {
    XDestroyWindow(dpy, window);
    return zb::Fail("XSetSelectionOwner failed");
  }
  auto owner = std::make_shared<SelectionOwner>();
  {
    std::lock_guard lock(s.owner_mu);
    if (s.owner != nullptr) s.owner->stop = true;
    s.owner = owner;
  }
  wendrel::concurrency::Go([conn = std::move(conn), window, by_atom = std::move(by_atom), owner]() mutable {
    ServeSelection(std::move(conn), window, std::move(by_atom), owner);
  });
  return {};
}

}  // namespace

Result<std::string> Backend::GetClipboard() {
  const SigPipeHold hold;
  Result<SelectionReader> reader = SelectionReader::Open();
  if (!reader) return zb::Fail(reader.error());
  if (!reader->HasOwner()) return std::string();
  for (const char* target : kTextTargets) {
    if (std::optional<std::string> text = reader->Convert(reader->Conn().Intern(target))) {
      return CapText(AsUtf8(*text));
    }
  }
  return std::string();
}

Result<ClipboardData> Backend::GetClipboardData() {
  const SigPipeHold hold;
  ClipboardData out;
  out.Kind = "empty";
  Result<SelectionReader> reader = SelectionReader::Open();
  if (!reader) return zb::Fail(reader.error());
  if (!reader->HasOwner()) return out;
  Connection& c = reader->Conn();
  std::vector<Atom> offered;
  if (std::optional<std::string> list = reader->Convert(c.Intern("TARGETS"))) {
    for (std::size_t i = 0; i + 4 <= list->size(); i += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, list->data() + i, 4);
      offered.push_back(atom);
    }
  }
  auto offers = [&](const char* name) {
    return std::find(offered.begin(), offered.end(), c.Intern(name)) != offered.end();
  };
  for (const char* target : kTextTargets) {
    if (!offers(target)) continue;
    if (std::optional<std::string> text = reader->Convert(c.Intern(target))) {
      out.Text = CapText(AsUtf8(*text));
      break;
    }
  }
  if (offers("image/png")) {
    if (std::optional<std::string> png = reader->Convert(c.Intern("image/png"))) {
      Result<RGBAImage> image =
          encoder::DecodePNG(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
      if (image) out.Image = std::make_shared<const RGBAImage>(std::move(*image));
    }
  }
  if (offers("text/uri-list")) {
    if (std::optional<std::string> list = reader->Convert(c.Intern("text/uri-list"))) out.Files = PathsOfUriList(*list);
  }
  if (offers("text/html")) {
    if (std::optional<std::string> html = reader->Convert(c.Intern("text/html"))) out.HTML = AsUtf8(*html);
  }
  const int filled = !out.Text.empty() + (out.Image != nullptr) + !out.Files.empty() + !out.HTML.empty();
  if (filled > 1) {
    out.Kind = "mixed";
  } else if (out.Image != nullptr) {
    out.Kind = "image";
  } else if (!out.Files.empty()) {
    out.Kind = "files";
  } else if (!out.Text.empty()) {
    out.Kind = "text";
  } else if (!out.HTML.empty()) {
    out.Kind = "html";
  }
  return out;
}

Status Backend::SetClipboard(const std::string& text) {
  TargetData data;
  for (const char* target : kTextTargets) data.emplace_back(target, text);
  return Own(*s_, data);
}

Status Backend::SetClipboardData(const ClipboardData& data) {
  // The first member present decides, and only its format is written.
  if (data.Image != nullptr) {
    const Rectangle& b = data.Image->Bounds;
    if (b.Dx() == 0 || b.Dy() == 0) return zb::Fail("clipboard: empty image");
    Result<std::shared_ptr<const encoder::Encoder>> png = encoder::New("png");
    if (!png) return zb::Fail(png.error());
    Result<Bytes> file = (*png)->Encode(data.Image->Pix, b, 0);
    if (!file) return zb::Fail(zb::Wrapf(file.error(), "clipboard: {}", file.error().Text()));
    return Own(*s_, {{"image/png", std::string(file->begin(), file->end())}});
  }
  if (!data.Files.empty()) return Own(*s_, {{"text/uri-list", UriListOf(data.Files)}});
  if (!data.HTML.empty()) return Own(*s_, {{"text/html", data.HTML}});
  if (!data.Text.empty()) return SetClipboard(data.Text);
  return zb::Fail("clipboard: no data provided");
}

}  // namespace quillnest::computeruse::internal::capture::x11
