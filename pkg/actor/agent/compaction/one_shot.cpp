// One-shot completions and the reading of intent replies.
#include "pkg/actor/agent/compaction/one_shot.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "pkg/actor/agent/compaction/rounds.h"
#include "pkg/actor/agent/compaction/result_slot.h"
#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::compaction {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

// Serves two operations: it turns a reply of unknown type into text, and it completes one user
// text with a single summarize call. A completion checks its text and target, plans the call, arms
// a time limit and starts the node. A background task then puts the reply into a shared slot while
// the caller waits for the slot or the limit. A missing target and a failure to plan, start or
// receive come back with a prefix naming the stage and the cause wrapped inside.
zb::Error Wrapped(std::string_view prefix, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format("{}{}", prefix, cause.Text()), cause);
}

// The value as JSON, read back as a SummarizeResp; empty on any failure.
std::string ThroughJSON(const zs::Any& value) {
  std::string json;
  if (!zt::AppendJSON(json, value.Type(), value.Data())) return {};
  domain::SummarizeResp resp;
  if (!zt::UnmarshalJSON(json, resp)) return {};
  return resp.Text;
}

}  // namespace

// Tries the typed forms first and goes through JSON when none of them fits. A reply that parses
// with an empty Text gives that empty text, with no further attempt at another form.
std::string DecodeIntentResult(const zs::Any& value) {
  if (const auto* text = value.Get<std::string>()) return *text;
  if (const auto* resp = value.Get<domain::SummarizeResp>()) return resp->Text;
  if (const auto* raw = value.Get<zs::RawJSON>()) {
    domain::SummarizeResp resp;
    if (zt::UnmarshalJSON(raw->text(), resp)) return resp.Text;
    return ThroughJSON(value);
  }
  if (const auto* bytes = value.Get<zs::Bytes>()) {
    domain::SummarizeResp resp;
    if (zt::UnmarshalJSON(bytes->view(), resp)) return resp.Text;
    // Bytes that do not parse as a SummarizeResp count as plain text, so " yes " gives "yes".
    return std::string(zarvo::base::TrimSpace(bytes->view()));
  }
  return ThroughJSON(value);
}

zb::Result<domain::SummarizeResp> CompleteMessage(const std::shared_ptr<wa::PureContext>& ctx,
                                                  const CompleteMessageHost& host,
                                                  const domain::CompleteMessageReq& req) {
  // This check and the one for the target come before the log line and the plan, so a request
  // refused here leaves no trace of a call.
  if (req.UserText.empty()) return zb::Fail(zb::Error(std::string(kErrUserTextRequired)));
  const wa::RefPtr target = host.SummaryTarget();
  if (target == nullptr) {
    return zb::Fail(
        Wrapped("agent.complete_message: no model target available: ", zb::Error(std::string(kErrNoAggregator))));
  }
  ctx->Logger()->Info(kLogCompleteMessage, {"model", req.Unit ? req.Unit->Model : std::string(), "text_len",
                                            static_cast<std::int64_t>(req.UserText.size())});

  domain::SendSessionMessageReq send;
  send.SessionID = "complete-" + ctx->NewID().String();
  send.AgentID = host.agent_id;
  send.System = req.System;
  send.Unit = req.Unit.value_or(domain::ModelUnit{});
  domain::ChatMessage msg;
  msg.Role = "user";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = req.UserText;
  msg.Content.push_back(std::move(block));
  send.Messages.push_back(std::move(msg));
  send.SlotKind = "summary";

  const wa::PlannerPtr planner = ctx->Planner();
  if (planner == nullptr) {
    return zb::Fail(Wrapped("agent.complete_message: plan: ", zb::Error("planner unavailable")));
  }
  zb::Result<wa::NodePtr> planned = planner->Plan(target, kSummarizeCall, zs::Any(std::move(send)));
  if (!planned) return zb::Fail(Wrapped("agent.complete_message: plan: ", planned.error()));
  const wa::NodePtr node = *planned;
  const wc::ContextPtr lifecycle = ctx->Lifecycle();
  // The limit counts from before the request goes out (as the summarizer's).
  auto [deadline, release] = wc::WithTimeout(lifecycle, kCompleteMessageLimit, *host.clock);
  if (auto st = node->Start(lifecycle); !st) {
    // The time limit has to be released on this path too, since the release at the end is not
    // reached.
    release();
    return zb::Fail(Wrapped("agent.complete_message: start: ", st.error()));
  }

  // Shared with the task, which may still be waiting for the reply when this function returns at
  // the limit; a late Put then lands in a slot that the lambda keeps alive.
  auto slot = std::make_shared<ResultSlot<std::string>>();
  panicprobe::SafeGo(ctx, std::string(kSummarizeRecvTask), [node, slot] {
    zb::Result<zs::Any> reply = node->Result();
    if (!reply) {
      slot->Put(zb::Fail(reply.error()));
    } else if (const auto* resp = reply->Get<domain::SummarizeResp>()) {
      slot->Put(resp->Text);
    } else {
      // A reply of another type is an error here; it is not converted as DecodeIntentResult would
      // do.
      slot->Put(zb::Fail(zb::Errorf("unexpected response type {}", reply->TypeName())));
    }
  });

  // Wakes on whichever comes first. The slot then decides, not the signal: a reply that arrives
  // together with the limit is still used.
  wc::Select({slot->ready, deadline->Done()});
  std::optional<zb::Result<std::string>> got = slot->Take();
  // Remains the outcome when the slot is still empty after the wait.
  zb::Result<domain::SummarizeResp> out = zb::Fail(zb::Error(std::string(kErrCompleteTimeout)));
  // `got` says that the task delivered something, `*got` that what it delivered is a success.
  if (got && *got) {
    out = domain::SummarizeResp{std::move(**got)};
  } else if (got) {
    out = zb::Fail(Wrapped("agent.complete_message: recv: ", got->error()));
  }
  release();
  // Runs after a reply, a failed reply and a time-out alike, because after a time-out the call may
  // still be going on.
  if (const wa::RefPtr ref = node->Ref()) (void)ctx->Stop(ref);
  (void)node->Stop();
  return out;
}

}  // namespace quillnest::agent::compaction
