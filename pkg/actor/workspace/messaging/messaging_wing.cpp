// The message, read, pause and resume relays and the grants they are judged
// by, over copies of the registry the workspace hands the wing.
#include "pkg/actor/workspace/messaging/messaging_wing.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/messaging/workspace_grants.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/panicprobe/guard.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// These four register the handlers and open the caller and grant errors. Pause and resume use them
// for the remaining errors as well.
constexpr std::string_view kCallSend = "workspace.agent_send_message";
constexpr std::string_view kCallRead = "workspace.agent_read_message";
constexpr std::string_view kCallPause = "workspace.agent_pause";
constexpr std::string_view kCallResume = "workspace.agent_resume";
// The operation names of the send and read error texts.
constexpr std::string_view kOpSend = "workspace.agent.send_message";
constexpr std::string_view kOpRead = "workspace.agent.read_message";

// The agent's own calls.
constexpr std::string_view kAgentMessageReceive = "message_receive";
constexpr std::string_view kAgentMessageRead = "message_read";
constexpr std::string_view kAgentPause = "agent_pause";
constexpr std::string_view kAgentResume = "agent_resume";
constexpr std::string_view kAgentComponentList = "component_list";

// Counted from just before the call is started, so it covers starting the call as well as waiting
// for its reply.
constexpr std::chrono::seconds kMessageReadTimeout{10};
constexpr std::string_view kDefaultMessageType = "chat";

// The first entry, in registry order, with the id or actor id; null when none.
const domain::AgentRef* FindIn(const std::vector<domain::AgentRef>& registry, std::string_view key) {
  // The result points into the given list and lives no longer than it. Both ids of an entry are
  // compared before the next entry is looked at, so an early actor id match wins over a later
  // registry id match.
  for (const domain::AgentRef& a : registry) {
    if (a.ID == key || a.ActorID == key) return &a;
  }
  return nullptr;
}

// An entry can be marked loaded without having an actor id yet. It could not be called, so it
// counts as not loaded.
bool IsLoadedEntry(const domain::AgentRef& a) { return a.LoadState == kAgentLoaded && !a.ActorID.empty(); }

// The loaded target named by `to`; only the first match counts.
Result<domain::AgentRef> ResolveTarget(const std::vector<domain::AgentRef>& registry, std::string_view op,
                                       const std::string& to) {
  const domain::AgentRef* t = FindIn(registry, to);
  // An unloaded first match ends the search, even if a later loaded entry carries the same id. Not
  // found and not loaded share one text.
  if (!t || !IsLoadedEntry(*t)) return zb::Fail(fmt::format("{}: target agent {} is not loaded", op, zb::Quote(to)));
  // Returned as a copy, because callers pass in a temporary registry that is gone after the
  // statement.
  return *t;
}

// The live actor of a loaded target.
Result<wa::RefPtr> LiveTarget(const wa::PureContextPtr& ctx, std::string_view op, const domain::AgentRef& target) {
  Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(target.ActorID);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "{}: invalid target actor id: {}", op, id.error()));
  // The registry saying "loaded" does not prove that the actor still runs, so a missing one is
  // reported here under its own text.
  wa::RefPtr ref = ctx->LookupID(wendrel::id::From(*id));
  if (!ref) return zb::Fail(fmt::format("{}: target agent actor not available", op));
  return ref;
}

// Starts the call under the workspace's lifetime and lets it go at once.
Status SendUnawaited(const wa::PureContextPtr& ctx, std::string_view op, const wa::RefPtr& target,
                     std::string_view call_id, const zs::Any& payload) {
  // Bound to the workspace's lifetime rather than to the current request: the relay returns right
  // after this, and the delivery must not end with it.
  Result<wa::CallPtr> call = target->Invoke(ctx->Lifecycle(), call_id, payload);
  // The result may hold an error or an empty handle, and both mean that nothing went out. This is
  // the one failure a sender hears about; what the recipient does later is not reported.
  if (!call || !*call) return zb::Fail(fmt::format("{}: invoke failed", op));
  (void)(*call)->Close();
  return {};
}

// One call awaited under a limit counted from the workspace's lifetime; the
// handle is closed on every way out. `started` tells whether it went out.
Result<zs::Any> AwaitWithin(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                            const zs::Any& payload, std::chrono::seconds limit, bool& started) {
  // The limit runs on the actor's clock, so a test clock can end the wait without real time
  // passing.
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), limit, *ctx->Clock());
  // Cancels the limit on each return below, so its timer does not stay behind after a quick reply
  // or a failed start.
  struct Release {
    wc::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  Result<wa::CallPtr> call = target->Invoke(call_ctx, call_id, payload);
  // Set before the first return, so a caller can tell a call that never started from one that
  // started and then failed.
  started = call && *call;
  if (!started) return zb::Fail(call ? zb::Error(std::string("no call")) : call.error());
  // Waits under the same context the call was started with. The time spent on starting is thus
  // taken off the same limit.
  Result<zs::Any> reply = (*call)->Final(call_ctx);
  (void)(*call)->Close();
  // A call that ends without a value becomes a nil reply and not an error. The callers deal with
  // it: a read reports that nil came back, and a mount question fails for want of a list.
  if (!reply && reply.error().Is(zb::kEOF)) return zs::Any();
  return reply;
}

// The local wall time in RFC 3339 with whole seconds and the zone offset.
std::string LocalTimestamp(const zb::Time& now) {
  const std::time_t secs = static_cast<std::time_t>(now.UnixSeconds());
  std::tm local{};
  // If the local time cannot be worked out, the stamp falls back to UTC, so a message still
  // carries a valid time.
  if (!localtime_r(&secs, &local)) return now.UTC().FormatRFC3339();
  // The offset is in seconds east of UTC: 3600 gives a stamp ending in +01:00. It is taken for
  // this very moment, so daylight saving is included.
  return now.In(static_cast<std::int32_t>(local.tm_gmtoff)).FormatRFC3339();
}

}  // namespace

// Grants ---------------------------------------------------------------------------

Result<std::string> MessagingWing::CallingAgent(const wa::PureContextPtr& ctx, std::string_view call_id,
                                                const std::string& requested) const {
  wa::RefPtr caller = ctx->Caller();
  // With no calling actor, the name in the request is the only one there is, and it may be empty.
  // The grant rows then pass or refuse an empty caller by its role.
  if (!caller) return requested;
  const std::string caller_id = caller->ID().String();
  // Kept in a local copy because the iterator and the reference below point into it.
  const std::vector<domain::AgentRef> registry = sources_.Registry();
  auto it = std::find_if(registry.begin(), registry.end(),
                         [&](const domain::AgentRef& a) { return !a.ActorID.empty() && a.ActorID == caller_id; });
  // The page, a project or an app names the agent it acts for.
  if (it == registry.end()) return requested;
  const domain::AgentRef& self = *it;
  // An agent speaks only for itself: any other way in than its tool
  // executor (a generic invoke, a script) could otherwise sign as any agent.
  if (!requested.empty() && requested != self.ActorID && requested != self.ID) {
    // Example: the actor of grand#3 sends with the parent's actor id in CallerAgentID and is
    // refused here, before any target is looked up.
    return zb::Fail(fmt::format("{}: CallerAgentId {} does not match the calling agent {}", call_id,
                                zb::Quote(requested), zb::Quote(caller_id)));
  }
  // The actor id is returned whichever form was requested, also for an empty request: "child#2"
  // and "" both give the child's actor id. The mount question needs this form, as it parses the
  // caller as an actor id.
  return self.ActorID;
}

// Asks the caller, not the target, for its mounts and looks for a chat card naming the target. It
// sends a call to another agent and may wait up to kComponentListTimeout, which is why the grant
// rows call it last.
Status MessagingWing::ConversableGrant(const wa::PureContextPtr& ctx, std::string_view call_id, std::string_view caller,
                                       const domain::AgentRef& target) {
  // A caller known only by a registry id or a free name, such as "stranger#9", stops here and no
  // call goes out.
  Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(caller);
  if (!id)
    return zb::Fail(zb::Wrapf(id.error(), "{}: caller {} is no actor id: {}", call_id, zb::Quote(caller), id.error()));
  wa::RefPtr agent = ctx->LookupID(wendrel::id::From(*id));
  if (!agent) return zb::Fail(fmt::format("{}: caller agent {} is not running", call_id, zb::Quote(caller)));
  // Needed by AwaitWithin but not looked at afterwards: a question that never started and one that
  // failed both mean that no mount was shown.
  bool started = false;
  Result<zs::Any> reply =
      AwaitWithin(ctx, agent, kAgentComponentList, domain::AgentComponentListReq{}, kComponentListTimeout, started);
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "{}: component_list failed: {}", call_id, reply.error()));
  // Null for a nil reply and for a reply of another type. Unlike a message read, nothing is
  // converted here, so anything but the expected type counts as no mount.
  const domain::AgentComponentListResp* mounts = reply->Get<domain::AgentComponentListResp>();
  if (!mounts) return zb::Fail(fmt::format("{}: component_list gave no mount list", call_id));
  if (!HoldsChatMount(*mounts, target)) return zb::Fail(fmt::format("{}: no agent-chat mount", call_id));
  return {};
}

Status MessagingWing::RequireConversableGrant(const wa::PureContextPtr& ctx, std::string_view call_id,
                                              std::string_view caller, const domain::AgentRef& target) {
  const std::vector<domain::AgentRef> registry = sources_.Registry();
  const std::string role = ctx->Identity().Role.Text();
  // The mount question is handed over as a callback and runs only if no earlier row decides. Only
  // success or failure is passed on, so a timeout, a stopped caller and a missing card all lead to
  // the same refusal from the rows.
  return DecideConversationGrant(ConversationOp::kMessaging, {call_id, role, caller, target, registry},
                                 [&] { return ConversableGrant(ctx, call_id, caller, target).has_value(); });
}

Status MessagingWing::RequireOwnerSelfOrChat(const wa::PureContextPtr& ctx, std::string_view call_id,
                                             std::string_view caller, const domain::AgentRef& target) {
  const std::vector<domain::AgentRef> registry = sources_.Registry();
  const std::string role = ctx->Identity().Role.Text();
  // Differs from the messaging grant in the operation alone. That is enough to refuse a direct
  // child before its mounts are asked for, even when it holds a card for its parent.
  return DecideConversationGrant(ConversationOp::kPauseResume, {call_id, role, caller, target, registry},
                                 [&] { return ConversableGrant(ctx, call_id, caller, target).has_value(); });
}

// Relays ---------------------------------------------------------------------------

Result<domain::AgentMessageSendResp> MessagingWing::HandleAgentSendMessage(const wa::PureContextPtr& ctx,
                                                                           const domain::AgentMessageSendReq& req) {
  // The checks run from cheap to costly: the request's own fields, the caller, the target, the
  // grant with its possible call to the caller, and the live actor. A request lacking both text
  // and target therefore hears about the text.
  if (req.Text.empty()) return zb::Fail(fmt::format("{}: text is required", kOpSend));
  if (req.ToAgentID.empty()) return zb::Fail(fmt::format("{}: ToAgentId is required", kOpSend));
  Result<std::string> caller = CallingAgent(ctx, kCallSend, req.CallerAgentID);
  if (!caller) return zb::Fail(caller.error());
  Result<domain::AgentRef> target = ResolveTarget(sources_.Registry(), kOpSend, req.ToAgentID);
  if (!target) return zb::Fail(target.error());
  if (Status st = RequireConversableGrant(ctx, kCallSend, *caller, *target); !st) return zb::Fail(st.error());
  // Looked up after the grant, which may have waited on another agent, so the reference is no
  // older than that wait.
  Result<wa::RefPtr> agent = LiveTarget(ctx, kOpSend, *target);
  if (!agent) return zb::Fail(agent.error());

  domain::AgentMessageReceiveReq msg;
  // An empty caller got this far by its role, and its message goes out unsigned, with both sender
  // fields left empty.
  if (!caller->empty()) {
    // A registered sender is shown by registry id and display name. For any other caller its name
    // fills both fields: "ghost" arrives as id "ghost" and name "ghost".
    if (auto [from, found] = sources_.FindAgent(*caller); found) {
      msg.FromAgentID = from.ID;
      msg.FromName = from.DisplayName;
    } else {
      msg.FromAgentID = *caller;
      msg.FromName = *caller;
    }
  }
  msg.Text = req.Text;
  msg.MessageType = req.MessageType.empty() ? std::string(kDefaultMessageType) : req.MessageType;
  msg.Timestamp = LocalTimestamp(ctx->Clock()->Now());
  // The recipient's own outcome is its business: a message is delivered,
  // not answered.
  if (Status st = SendUnawaited(ctx, kOpSend, *agent, kAgentMessageReceive, msg); !st) return zb::Fail(st.error());
  // Sent means that the call went out to the recipient's actor, not that the message was handled.
  return domain::AgentMessageSendResp{.Sent = true};
}

Result<domain::AgentMessageReadResp> MessagingWing::HandleAgentReadMessage(const wa::PureContextPtr& ctx,
                                                                           const domain::AgentMessageReadReq& req) {
  if (req.ToAgentID.empty()) return zb::Fail(fmt::format("{}: ToAgentId is required", kOpRead));
  Result<std::string> caller = CallingAgent(ctx, kCallRead, req.CallerAgentID);
  if (!caller) return zb::Fail(caller.error());
  Result<domain::AgentRef> target = ResolveTarget(sources_.Registry(), kOpRead, req.ToAgentID);
  if (!target) return zb::Fail(target.error());
  if (Status st = RequireConversableGrant(ctx, kCallRead, *caller, *target); !st) return zb::Fail(st.error());
  Result<wa::RefPtr> agent = LiveTarget(ctx, kOpRead, *target);
  if (!agent) return zb::Fail(agent.error());

  // Paging, its default and its limits are the agent's: passed through.
  domain::AgentMessageReadReq forward = req;
  // The caller worked out above replaces the field from the request, so an agent that left it
  // empty is still named to the target.
  forward.CallerAgentID = *caller;
  bool started = false;
  Result<zs::Any> reply = AwaitWithin(ctx, *agent, kAgentMessageRead, forward, kMessageReadTimeout, started);
  // Checked before the reply, since a call that never started also leaves an error there and would
  // be reported as a failed read.
  if (!started) return zb::Fail(fmt::format("{}: invoke failed", kOpRead));
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "{}: message_read failed: {}", kOpRead, reply.error()));
  // Must come before the conversion: a nil reply holds no page, and the reader should get an error
  // rather than an empty one.
  if (reply->IsNil()) return zb::Fail(fmt::format("{}: message_read returned nil", kOpRead));
  if (const auto* typed = reply->Get<domain::AgentMessageReadResp>()) return *typed;
  std::string json;
  // Raw bytes are taken to be JSON already. Encoding them again would wrap them in a second layer
  // that could not be decoded into a page.
  if (const zs::Bytes* raw = reply->Get<zs::Bytes>()) {
    json = raw->str();
  } else {
    // A reply of another type is carried over by its JSON field names. One holding only HasMore
    // true becomes a page with HasMore true and no items.
    Result<std::string> encoded = zarvo::transport::MarshalJSON(*reply);
    if (!encoded) return zb::Fail(zb::Wrapf(encoded.error(), "{}: encode result: {}", kOpRead, encoded.error()));
    json = std::move(*encoded);
  }
  domain::AgentMessageReadResp out;
  if (Status st = zarvo::transport::UnmarshalJSON(json, out); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: decode result: {}", kOpRead, st.error()));
  }
  return out;
}

// The common path of pause and resume. It has no separate operation name, so call_id opens each
// error made here, and agent_call selects both the agent's call and the request type.
Status MessagingWing::ForwardPauseResume(const wa::PureContextPtr& ctx, std::string_view call_id,
                                         std::string_view agent_call, const std::string& to_agent_id,
                                         const std::string& caller_agent_id) {
  if (to_agent_id.empty()) return zb::Fail(fmt::format("{}: ToAgentId is required", call_id));
  Result<std::string> caller = CallingAgent(ctx, call_id, caller_agent_id);
  if (!caller) return zb::Fail(caller.error());
  Result<domain::AgentRef> target = ResolveTarget(sources_.Registry(), call_id, to_agent_id);
  if (!target) return zb::Fail(target.error());
  if (Status st = RequireOwnerSelfOrChat(ctx, call_id, *caller, *target); !st) return st;
  Result<wa::RefPtr> agent = LiveTarget(ctx, call_id, *target);
  if (!agent) return zb::Fail(agent.error());
  // The agent reads no field of either request: neither the reason nor the
  // caller is passed on.
  const zs::Any empty =
      agent_call == kAgentPause ? zs::Any(domain::AgentPauseReq{}) : zs::Any(domain::AgentResumeReq{});
  // Returns once the call has gone out. An agent that is slow to pause, or fails to, does not
  // change the answer.
  return SendUnawaited(ctx, call_id, *agent, agent_call, empty);
}

// Calls --------------------------------------------------------------------------------

void MessagingWing::AddHandlers(HandlerMap& h) {
  // The handlers capture the wing itself, so it must outlive the map they are added to.
  h.emplace(
      kCallSend,
      [this](const wa::PureContextPtr& c, domain::AgentMessageSendReq req) -> Result<domain::AgentMessageSendResp> {
        // The request is handed to Guard next to the body that works on it. The body captures
        // context and request by reference, which holds because its result is what Guard returns,
        // so it runs while both still exist.
        return panicprobe::Guard(c, kCallSend, req, [&]() -> Result<domain::AgentMessageSendResp> {
          return HandleAgentSendMessage(c, req);
        });
      });
  h.emplace(
      kCallRead,
      [this](const wa::PureContextPtr& c, domain::AgentMessageReadReq req) -> Result<domain::AgentMessageReadResp> {
        return panicprobe::Guard(c, kCallRead, req, [&]() -> Result<domain::AgentMessageReadResp> {
          return HandleAgentReadMessage(c, req);
        });
      });
  h.emplace(kCallPause,
            [this](const wa::PureContextPtr& c, domain::AgentPauseReq req) -> Result<domain::AgentPauseResp> {
              return panicprobe::Guard(c, kCallPause, req, [&]() -> Result<domain::AgentPauseResp> {
                // The shared path yields a bare status. It is turned into the typed reply here, so
                // Sent is true on success and a failure travels as an error, not as Sent being
                // false.
                if (Status st = ForwardPauseResume(c, kCallPause, kAgentPause, req.ToAgentID, req.CallerAgentID); !st) {
                  return zb::Fail(st.error());
                }
                return domain::AgentPauseResp{.Sent = true};
              });
            });
  h.emplace(
      kCallResume, [this](const wa::PureContextPtr& c, domain::AgentResumeReq req) -> Result<domain::AgentResumeResp> {
        return panicprobe::Guard(c, kCallResume, req, [&]() -> Result<domain::AgentResumeResp> {
          if (Status st = ForwardPauseResume(c, kCallResume, kAgentResume, req.ToAgentID, req.CallerAgentID); !st) {
            return zb::Fail(st.error());
          }
          return domain::AgentResumeResp{.Sent = true};
        });
      });
}

}  // namespace quillnest::workspace
