// The helper's frames and their JSON.
#include "pkg/actor/computeruse/internal/capture/a11y/protocol.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::computeruse::internal::capture::a11y {

namespace zb = zarvo::base;
namespace json = boost::json;

const zb::Error& kFrameTooLarge = *new zb::Error("uia frame exceeds size limit");
const zb::Error& kFrameTimedOut = *new zb::Error("uia frame read timed out");

namespace {

json::object EncodePoint(const Point& p) { return json::object{{"X", p.X}, {"Y", p.Y}}; }

json::object EncodeNode(const ElementNode& n) {
  json::object o;
  o["ID"] = n.ID;
  o["AutomationID"] = n.AutomationID;
  o["Name"] = n.Name;
  o["ClassName"] = n.ClassName;
  o["ControlType"] = n.ControlType;
  o["Bounds"] = json::object{{"Min", EncodePoint(n.Bounds.Min)}, {"Max", EncodePoint(n.Bounds.Max)}};
  o["IsEnabled"] = n.IsEnabled;
  o["IsKeyboardFocusable"] = n.IsKeyboardFocusable;
  o["HasKeyboardFocus"] = n.HasKeyboardFocus;
  o["Value"] = n.Value;
  o["HWND"] = static_cast<std::uint64_t>(n.HWND);
  o["Children"] = nullptr;
  return o;
}

// Reads a member of the expected kind; an absent member stays as it was.
// Throws json's system_error (caught by the decoders) on a wrong kind.
void Get(const json::object& o, const char* key, std::string& out) {
  if (const json::value* v = o.if_contains(key)) out = std::string(v->as_string());
}
void Get(const json::object& o, const char* key, bool& out) {
  if (const json::value* v = o.if_contains(key)) out = v->as_bool();
}
template <class Int>
void GetInt(const json::object& o, const char* key, Int& out) {
  if (const json::value* v = o.if_contains(key)) out = v->to_number<Int>();
}

Point DecodePoint(const json::value& v) {
  Point p;
  GetInt(v.as_object(), "X", p.X);
  GetInt(v.as_object(), "Y", p.Y);
  return p;
}

ElementNode DecodeNode(const json::value& v) {
  const json::object& o = v.as_object();
  ElementNode n;
  Get(o, "ID", n.ID);
  Get(o, "AutomationID", n.AutomationID);
  Get(o, "Name", n.Name);
  Get(o, "ClassName", n.ClassName);
  Get(o, "ControlType", n.ControlType);
  if (const json::value* b = o.if_contains("Bounds")) {
    const json::object& bo = b->as_object();
    n.Bounds.Min = DecodePoint(bo.at("Min"));
    n.Bounds.Max = DecodePoint(bo.at("Max"));
  }
  Get(o, "IsEnabled", n.IsEnabled);
  Get(o, "IsKeyboardFocusable", n.IsKeyboardFocusable);
  Get(o, "HasKeyboardFocus", n.HasKeyboardFocus);
  Get(o, "Value", n.Value);
  GetInt(o, "HWND", n.HWND);
  return n;
}

Result<json::object> ParseObject(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return zb::Fail(ec.message());
  if (!v.is_object()) return zb::Fail("not a JSON object");
  return std::move(v.as_object());
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  json::object o;
  o["id"] = r.ID;
  o["op"] = r.Op;
  if (r.WindowID != 0) o["window_id"] = r.WindowID;
  if (r.MaxDepth != 0) o["max_depth"] = r.MaxDepth;
  if (r.MaxResults != 0) o["max_results"] = r.MaxResults;
  if (!r.NameContains.empty()) o["name_contains"] = r.NameContains;
  if (!r.ControlType.empty()) o["control_type"] = r.ControlType;
  if (!r.ElementID.empty()) o["element_id"] = r.ElementID;
  if (!r.Button.empty()) o["button"] = r.Button;
  if (!r.Value.empty()) o["value"] = r.Value;
  return json::serialize(o);
}

std::string EncodeResponse(const Response& r) {
  json::object o;
  o["id"] = r.ID;
  if (!r.Error.empty()) o["error"] = r.Error;
  if (!r.Nodes.empty()) {
    json::array nodes;
    for (const ElementNode& n : r.Nodes) nodes.push_back(EncodeNode(n));
    o["nodes"] = std::move(nodes);
  }
  if (r.Node) o["node"] = EncodeNode(*r.Node);
  if (r.Fallback) o["fallback"] = true;
  return json::serialize(o);
}

Result<Request> DecodeRequest(const std::string& text) {
  Result<json::object> o = ParseObject(text);
  if (!o) return zb::Fail(o.error());
  Request r;
  try {
    GetInt(*o, "id", r.ID);
    Get(*o, "op", r.Op);
    GetInt(*o, "window_id", r.WindowID);
    GetInt(*o, "max_depth", r.MaxDepth);
    GetInt(*o, "max_results", r.MaxResults);
    Get(*o, "name_contains", r.NameContains);
    Get(*o, "control_type", r.ControlType);
    Get(*o, "element_id", r.ElementID);
    Get(*o, "button", r.Button);
    Get(*o, "value", r.Value);
  } catch (const std::exception& e) {
    return zb::Fail(e.what());
  }
  return r;
}

Result<Response> DecodeResponse(const std::string& text) {
  Result<json::object> o = ParseObject(text);
  if (!o) return zb::Fail(o.error());
  Response r;
  try {
    GetInt(*o, "id", r.ID);
    Get(*o, "error", r.Error);
    if (const json::value* nodes = o->if_contains("nodes"); nodes != nullptr && !nodes->is_null()) {
      for (const json::value& n : nodes->as_array()) r.Nodes.push_back(DecodeNode(n));
    }
    if (const json::value* node = o->if_contains("node"); node != nullptr && !node->is_null()) {
      r.Node = DecodeNode(*node);
    }
    Get(*o, "fallback", r.Fallback);
  } catch (const std::exception& e) {
    return zb::Fail(e.what());
  }
  return r;
}

namespace {

// Holds SIGPIPE back on this thread while it lives: a helper that has gone
// makes the write fail instead of ending the whole program. A SIGPIPE
// raised meanwhile is taken before the mask is restored.
class SigPipeHold {
 public:
  SigPipeHold() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigPipeHold() {
    if (!was_pending_ && !sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeHold(const SigPipeHold&) = delete;
  SigPipeHold& operator=(const SigPipeHold&) = delete;

 private:
  sigset_t pipe_set_, old_;
  bool was_pending_ = false;
};

}  // namespace

Status WriteFrame(int fd, const std::string& text) {
  if (text.size() > kMaxFrame) return zb::Fail(kFrameTooLarge);
  const SigPipeHold hold;
  std::string frame = text;
  frame.push_back('\n');
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zb::Fail(fmt::format("write: {}", std::strerror(errno)));
    if (n == 0) return zb::Fail("short write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> FrameReader::Read(std::size_t limit,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string frame;
  while (true) {
    while (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t take =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (frame.size() + take > limit) {
        const std::size_t count = limit + 1;
        pos_ += limit + 1 - frame.size();
        return zb::Fail(zb::Wrapf(kFrameTooLarge, "{}: {} bytes", kFrameTooLarge.Text(), count));
      }
      frame.append(start, take);
      pos_ += take;
      if (nl != nullptr) {
        ++pos_;
        return frame;
      }
    }
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return zb::Fail(kFrameTimedOut);
      pollfd p{fd_, POLLIN, 0};
      int rc = 0;
      {
        const wendrel::concurrency::BlockingScope blocking;
        rc = poll(&p, 1, static_cast<int>(left.count()) + 1);
      }
      if (rc < 0 && errno != EINTR) return zb::Fail(fmt::format("poll: {}", std::strerror(errno)));
      if (rc <= 0) continue;
    }
    ssize_t n = 0;
    {
      const wendrel::concurrency::BlockingScope blocking;
      n = read(fd_, buf_, sizeof buf_);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zb::Fail(fmt::format("read: {}", std::strerror(errno)));
    if (n == 0) return frame.empty() ? zb::Fail(zb::kEOF) : zb::Fail("unexpected EOF");
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
}

}  // namespace quillnest::computeruse::internal::capture::a11y
