// The helper's request loop and dispatch.
#include "pkg/actor/computeruse/internal/capture/a11y/serve.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace quillnest::computeruse::internal::capture::a11y {

namespace zb = zarvo::base;

namespace {

std::atomic<bool> helper_mode{false};

// The op in double quotes with backslash escapes.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

ElementEngine::~ElementEngine() = default;

bool HelperRequested(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

void SetHelperMode() { helper_mode = true; }
bool InHelperMode() { return helper_mode; }

Response Dispatch(ElementEngine& engine, const Request& r) {
  Response out;
  out.ID = r.ID;
  try {
    if (r.Op == "list") {
      auto nodes = engine.List(r.WindowID, r.NameContains, r.ControlType, r.MaxDepth, r.MaxResults);
      if (!nodes) {
        out.Error = nodes.error().Text();
      } else {
        out.Nodes = std::move(*nodes);
      }
    } else if (r.Op == "info") {
      auto node = engine.Info(r.ElementID);
      if (!node) {
        out.Error = node.error().Text();
      } else {
        out.Node = std::move(*node);
      }
    } else if (r.Op == "click") {
      auto clicked = engine.Click(r.ElementID);
      if (!clicked) {
        out.Error = clicked.error().Text();
      } else {
        out.Fallback = clicked->Fallback;
        out.Node = std::move(clicked->Node);
      }
    } else if (r.Op == "focus") {
      if (Status ok = engine.Focus(r.ElementID); !ok) out.Error = ok.error().Text();
    } else if (r.Op == "set_value") {
      if (Status ok = engine.SetValue(r.ElementID, r.Value); !ok) out.Error = ok.error().Text();
    } else {
      out.Error = fmt::format("unknown op {}", Quote(r.Op));
    }
  } catch (const std::exception& e) {
    out = Response{};
    out.ID = r.ID;
    out.Error = fmt::format("uia helper panic: {}", e.what());
  } catch (...) {
    out = Response{};
    out.ID = r.ID;
    out.Error = "uia helper panic: unknown exception";
  }
  return out;
}

Status Serve(int in, int out, const std::function<Response(const Request&)>& dispatch) {
  FrameReader reader(in);
  while (true) {
    Result<std::string> frame = reader.Read(kMaxFrame);
    if (!frame) {
      if (frame.error().Is(zb::kEOF)) return {};
      return zb::Fail(frame.error());
    }
    Response response;
    if (Result<Request> request = DecodeRequest(*frame); !request) {
      response.Error = fmt::format("malformed request: {}", request.error().Text());
    } else {
      response = dispatch(*request);
    }
    if (Status ok = WriteFrame(out, EncodeResponse(response)); !ok) return ok;
  }
}

int RunHelper(ElementEngine& engine) {
  SetHelperMode();
  Status served = Serve(0, 1, [&](const Request& r) { return Dispatch(engine, r); });
  if (!served) {
    std::fprintf(stderr, "uia helper: %s\n", served.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quillnest::computeruse::internal::capture::a11y
