// The coordinator's wearable notify and call over the glasses link.
#include "pkg/actor/agent/coordinator/wearable.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "zarvo/base/text.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Counts a text of nothing but whitespace as blank, so "  " is treated like "" in each check
// below.
bool WearableBlank(std::string_view text) { return zb::TrimSpace(text).empty(); }

struct GlassLink {
  wa::PlannerPtr planner;
  wa::RefPtr service;
};

// Checks the planner before looking up the service and gives each its own error, so a link that is
// returned holds both and CallGlass can use them without null checks.
zb::Result<GlassLink> ResolveGlassInteract(const wa::PureContextPtr& ctx) {
  GlassLink link;
  link.planner = ctx->Planner();
  if (!link.planner) return zb::Fail(std::string(kErrWearablePlannerUnavailable));
  link.service = ctx->LookupService(kGlassInteractService);
  if (!link.service) return zb::Fail(std::string(kErrGlassServiceUnavailable));
  return link;
}

// A reply read as T: the record itself, JSON bytes, or a generic map
// written as JSON and read back.
template <class T>
zb::Result<T> DecodeGlassResp(std::string_view call_id, const zs::Any& reply) {
  // The typed record is tried first, which spares the JSON round trip when the reply already holds
  // a T.
  if (const T* typed = reply.Get<T>()) return *typed;
  std::string json;
  if (const zs::Bytes* bytes = reply.Get<zs::Bytes>()) {
    json = bytes->str();
  } else if (reply.TypeName().starts_with("map[")) {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return zb::Fail(written.error());
    json = std::move(*written);
  } else {
    // A reply in none of the three forms fails with the call id and its actual type name, rather
    // than passing on an empty T.
    return zb::Fail(fmt::format(kErrGlassUnexpectedType, call_id, reply.TypeName()));
  }
  T out{};
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

// Resp comes first because callers must name it, while Req is deduced from the request argument.
template <class Resp, class Req>
zb::Result<Resp> CallGlass(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock, const GlassLink& link,
                           std::string_view call_id, Req req) {
  // Without a lifecycle the background context stands in, and the time limit alone then bounds the
  // wait.
  wc::ContextPtr life = ctx->Lifecycle();
  const wa::ClockPtr use = clock ? clock : wa::RealClock();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kGlassCallLimit, *use);
  // Blocks until the reply or an error arrives. Speech and frame go out one after the other, so a
  // request with both can wait up to 15 s twice, about 30 s.
  zb::Result<zs::Any> reply = link.planner->Call(limit, link.service, call_id, zs::Any(std::move(req))).Await();
  // Comes before the reply is checked, so the timeout is released on failure as well as on
  // success.
  release();
  if (!reply) return zb::Fail(reply.error());
  return DecodeGlassResp<Resp>(call_id, *reply);
}

domain::GlassSpeakReq GlassSpeakOf(std::string text, std::string message_id, std::string session_id,
                                   std::int64_t generation) {
  domain::GlassSpeakReq s;
  s.Text = std::move(text);
  s.MessageID = std::move(message_id);
  s.SessionID = std::move(session_id);
  s.Generation = generation;
  return s;
}

domain::GlassRenderReq GlassRenderOf(const domain::GlassRenderFrame& frame, std::string session_id,
                                     std::int64_t generation) {
  domain::GlassRenderReq r;
  r.Frame = frame;
  r.SessionID = std::move(session_id);
  r.Generation = generation;
  return r;
}

// `format` is a parameter, hence fmt::runtime: its placeholders are checked only when it runs.
// They are filled in order, call id then cause, so kErrNotifySpeak with the cause "timeout" ends
// in ": speak: timeout". The cause is also wrapped, not just quoted.
zb::Error WearableError(std::string_view format, std::string_view call_id, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), call_id, cause.Text()), cause);
}

// A given id is used trimmed, " m1 " becoming "m1"; a blank one is replaced by a generated id.
std::string WearableMessageID(std::string_view given, const wa::ClockPtr& clock) {
  std::string id(zb::TrimSpace(given));
  if (!id.empty()) return id;
  return NewWearableID(kWearableMessagePrefix, clock ? *clock : *wa::RealClock());
}

}  // namespace

// A scene with one element makes the frame worth showing even when its four texts are blank. The
// null test must stay first, as the rest dereferences `frame`.
bool FrameEmpty(const domain::GlassRenderFrame* frame) {
  if (!frame) return true;
  return WearableBlank(frame->Text) && WearableBlank(frame->ImageURL) && WearableBlank(frame->Layout) &&
         WearableBlank(frame->Meta) && (!frame->Scene || frame->Scene->Elements.empty());
}

std::string NewWearableID(std::string_view prefix, const wa::Clock& clock) {
  std::array<unsigned, 8> bytes{};
  // Both opening the random device and drawing from it can throw, so both sit inside the try.
  try {
    std::random_device source;
    for (unsigned& b : bytes) b = source() & 0xffu;
  } catch (...) {
    // No random source: the time keeps ids apart well enough.
    return fmt::format("{}{}", prefix, clock.Now().UnixNano());
  }
  std::string out(prefix);
  // The width of two keeps leading zeros: 0x0a adds "0a", not "a", so the eight values always give
  // 16 digits.
  for (unsigned b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

zb::Result<domain::CoordinatorWearableNotifyResp> WearableNotify(const wa::PureContextPtr& ctx,
                                                                 const wa::ClockPtr& clock, std::string_view call_id,
                                                                 const domain::CoordinatorWearableNotifyReq& req) {
  // Points into `req` without a copy, so it is valid only as long as the request is.
  const domain::GlassRenderFrame* frame = req.Frame ? &*req.Frame : nullptr;
  const bool speak = !WearableBlank(req.Text);
  const bool render = !FrameEmpty(frame);
  // Refused before the planner or the service is touched.
  if (!speak && !render) return zb::Fail(fmt::format(fmt::runtime(kErrNotifyNothing), call_id));
  zb::Result<GlassLink> link = ResolveGlassInteract(ctx);
  if (!link) return zb::Fail(WearableError(kErrWearableResolve, call_id, link.error()));

  domain::CoordinatorWearableNotifyResp resp;
  // Settled once, ahead of the speech, so that the request sent and the reply returned carry the
  // same id.
  resp.MessageID = WearableMessageID(req.MessageID, clock);
  std::optional<zb::Error> failure;
  if (speak) {
    zb::Result<domain::GlassSpeakResp> spoken = CallGlass<domain::GlassSpeakResp>(
        ctx, clock, *link, kCallGlassSpeak, GlassSpeakOf(req.Text, resp.MessageID, req.SessionID, req.Generation));
    if (spoken) {
      resp.Spoken = true;
      resp.Duplicate = spoken->Duplicate;
      // The session and generation of the speech take precedence; the render reply below only
      // fills what is still empty or 0. If speech answers "s1" and 3 and render "s2" and 4, the
      // reply keeps "s1" and 3.
      resp.SessionID = spoken->SessionID;
      resp.Generation = spoken->Generation;
    } else {
      failure = WearableError(kErrNotifySpeak, call_id, spoken.error());
    }
  }
  // A failed speak does not keep the frame off the display.
  if (render) {
    zb::Result<domain::GlassRenderResp> shown = CallGlass<domain::GlassRenderResp>(
        ctx, clock, *link, kCallGlassRender, GlassRenderOf(*frame, req.SessionID, req.Generation));
    if (shown) {
      resp.Displayed = true;
      if (resp.SessionID.empty()) resp.SessionID = shown->SessionID;
      if (resp.Generation == 0) resp.Generation = shown->Generation;
    } else if (!failure) {
      // Reached only when no speak error is held, so if both parts fail the caller gets the speak
      // error.
      failure = WearableError(kErrNotifyRender, call_id, shown.error());
    }
  }
  resp.Applied = resp.Spoken || resp.Displayed;
  // One failed part fails the whole call, even if the other was carried out.
  if (failure) return zb::Fail(*failure);
  return resp;
}

zb::Result<domain::CoordinatorWearableCallResp> WearableCall(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock,
                                                             const domain::CoordinatorWearableCallReq& req) {
  const std::string_view call_id = kCallCoordinatorWearableCall;
  // The prompt is mandatory here, unlike in WearableNotify, where a frame alone is enough.
  if (WearableBlank(req.Prompt)) return zb::Fail(fmt::format(fmt::runtime(kErrCallPromptRequired), call_id));
  zb::Result<GlassLink> link = ResolveGlassInteract(ctx);
  if (!link) return zb::Fail(WearableError(kErrWearableResolve, call_id, link.error()));

  const std::string message_id = WearableMessageID(req.MessageID, clock);
  zb::Result<domain::GlassSpeakResp> spoken = CallGlass<domain::GlassSpeakResp>(
      ctx, clock, *link, kCallGlassSpeak, GlassSpeakOf(req.Prompt, message_id, req.SessionID, req.Generation));
  // Returns before the frame is sent: unlike in WearableNotify, a failed speech ends the call.
  if (!spoken) return zb::Fail(WearableError(kErrCallNoSession, call_id, spoken.error()));
  const domain::GlassRenderFrame* frame = req.Frame ? &*req.Frame : nullptr;
  if (!FrameEmpty(frame)) {
    zb::Result<domain::GlassRenderResp> shown = CallGlass<domain::GlassRenderResp>(
        ctx, clock, *link, kCallGlassRender, GlassRenderOf(*frame, req.SessionID, req.Generation));
    // By now the prompt has been spoken, yet the call still fails and no interaction id is made.
    if (!shown) return zb::Fail(WearableError(kErrCallRender, call_id, shown.error()));
  }
  domain::CoordinatorWearableCallResp resp;
  // Made only after speech and any frame have succeeded, and separate from the message id, which
  // may come from the caller.
  resp.InteractionID = NewWearableID(kWearableInteractionPrefix, clock ? *clock : *wa::RealClock());
  resp.SessionID = spoken->SessionID;
  resp.Generation = spoken->Generation;
  resp.MessageID = message_id;
  // Set without waiting for the wearer: the function returns once the prompt is delivered, with no
  // answer in the reply.
  resp.Pending = true;
  resp.Prompt = req.Prompt;
  return resp;
}

}  // namespace quillnest::agent
