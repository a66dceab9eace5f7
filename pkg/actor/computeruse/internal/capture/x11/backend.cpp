// The backend's construction, release, and the operations this backend
// does not offer yet.
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/x11/state.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

zb::Error Unsupported(const char* operation) { return zb::Errorf("x11: {} is not supported", operation); }

// The keycodes the keyboard map leaves without any symbol.
std::vector<KeyCode> SpareKeycodes(Display* dpy) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  std::vector<KeyCode> out;
  if (syms == nullptr) return out;
  for (int code = min_code; code <= max_code; ++code) {
    bool empty = true;
    for (int i = 0; i < per && empty; ++i) empty = syms[(code - min_code) * per + i] == NoSymbol;
    if (empty) out.push_back(static_cast<KeyCode>(code));
  }
  XFree(syms);
  return out;
}

}  // namespace

Status Usable(const Backend::State& s) {
  if (s.conn == nullptr) return zb::Fail("x11: backend closed");
  if (s.conn->Broken()) return zb::Fail("x11: connection to the X server lost");
  return {};
}

Backend::Backend(std::unique_ptr<State> state) : s_(std::move(state)) {}

Backend::~Backend() { (void)Close(); }

Result<std::unique_ptr<Backend>> Backend::Open() {
  const SigPipeHold hold;
  Result<std::unique_ptr<Connection>> conn = Connection::Open();
  if (!conn) return zb::Fail(conn.error());
  auto state = std::make_unique<State>();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  state->has_xtest = XTestQueryExtension((*conn)->Dpy(), &event_base, &error_base, &major, &minor) != 0;
  state->spare = SpareKeycodes((*conn)->Dpy());
  state->conn = std::move(*conn);
  return std::unique_ptr<Backend>(new Backend(std::move(state)));
}

BaseCapturer& Backend::Base() { return s_->base; }

std::shared_ptr<const Frame> Backend::GetLastFrame() const { return s_->base.GetLastFrame(); }

Status Backend::Close() {
  std::shared_ptr<SelectionOwner> owner;
  {
    std::lock_guard lock(s_->owner_mu);
    owner = std::move(s_->owner);
  }
  if (owner != nullptr) {
    // The task looks at its flag between waits of kOwnerPollMs; it is gone
    // before the backend's connection is.
    owner->stop = true;
    owner->done.WaitFor(std::chrono::seconds(5));
  }
  const ConnectionLock lock(*s_);
  if (s_->conn == nullptr) return {};
  if (s_->conn->Broken()) {
    s_->conn.reset();
    return {};
  }
  // The borrowed keycodes go back to carrying no symbol.
  Display* dpy = s_->conn->Dpy();
  for (const auto& [sym, code] : s_->borrowed) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, code, 2, none, 1);
  }
  s_->borrowed.clear();
  s_->conn->Sync();
  s_->conn.reset();
  return {};
}

CapabilitySet Backend::Capabilities() { return CapabilitySet{"x11", {}}; }

Result<Frame> Backend::Capture(CaptureOptions) { return zb::Fail(Unsupported("Capture")); }
Result<Frame> Backend::CaptureWindow(std::int64_t, CaptureOptions) { return zb::Fail(Unsupported("CaptureWindow")); }
Result<std::vector<DisplayInfo>> Backend::Displays() { return zb::Fail(Unsupported("Displays")); }
Result<OcrResult> Backend::OCR(std::span<const std::uint8_t>, std::int64_t, std::int64_t, const std::string&) {
  return zb::Fail(Unsupported("OCR"));
}
Status Backend::ClickElement(const std::string&, const std::string&) { return zb::Fail(Unsupported("ClickElement")); }
Result<ElementNode> Backend::ElementInfo(const std::string&) { return zb::Fail(Unsupported("ElementInfo")); }
Status Backend::FocusElement(const std::string&) { return zb::Fail(Unsupported("FocusElement")); }
Result<std::vector<ElementNode>> Backend::ListElements(const ElementFilter&) {
  return zb::Fail(Unsupported("ListElements"));
}
Status Backend::SetElementValue(const std::string&, const std::string&) {
  return zb::Fail(Unsupported("SetElementValue"));
}

void Register() {
  RegisterBackend([]() -> Result<std::unique_ptr<Capturer>> {
    Result<std::unique_ptr<Backend>> b = Backend::Open();
    if (!b) return zb::Fail(b.error());
    return std::unique_ptr<Capturer>(std::move(*b));
  });
}

}  // namespace quillnest::computeruse::internal::capture::x11
