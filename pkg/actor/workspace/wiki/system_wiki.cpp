// The system wiki: the knowledge base of the system meta project offered
// under workspace call ids, so that the page and agents reach it without
// knowing the meta project's actor id; and the forwarding of one read-only
// wiki call, as raw JSON, to any mounted project for system and admin
// callers. The meta project registers its calls a moment after it is
// spawned, so a forward that finds its call not yet registered is retried.
#include <fmt/format.h>

#include "pkg/actor/workspace/wiki/wiki_wing.h"

#include <algorithm>
#include "pkg/domain/gen/project_component.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/session_records.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/invoke/call.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Twenty-one attempts leave twenty pauses between them, so a forward waits at most 20 x 500 ms =
// 10 s in pauses, with the time of the calls themselves on top.
constexpr int kSystemWikiAttempts = 21;
constexpr std::chrono::milliseconds kSystemWikiRetryDelay{500};
// Applies to each attempt separately, not to a whole retried forward.
constexpr std::chrono::seconds kWikiForwardTimeout{5};

constexpr std::string_view kErrNoMetaProject = "system.wiki: system meta project not available";
constexpr std::string_view kErrMetaNotRunning = "system.wiki: system meta project actor not running";

// The test is on the error's text, so the retry in ForwardSystemWiki depends on this wording. A
// substring is enough because the phrase can arrive behind prefixes added on the way, as in
// "wendrel.handler.error: wendrel.cell: call ID ... not registered".
bool IsCallNotRegisteredErr(const zb::Error& err) { return err.Text().find("not registered") != std::string::npos; }

// Cancels the time limit on every way out.
struct CancelOnExit {
  wc::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// One unary call under a time limit of its own, derived from `parent`.
// Null when no call was made.
std::optional<zb::Result<zs::Any>> CallOnce(const wc::ContextPtr& parent, wa::Clock& clock, const wa::RefPtr& target,
                                            std::string_view call_id, const zs::Any& payload) {
  // One limited context covers both Invoke and Final, so the two share the five seconds. The guard
  // is declared before the call and the reply and is therefore destroyed after them, which makes
  // the cancel run once Close has returned.
  auto [limited, cancel] = wc::WithTimeout(parent, kWikiForwardTimeout, clock);
  CancelOnExit release{cancel};
  zb::Result<wa::CallPtr> call = target->Invoke(limited, call_id, payload);
  // A failed Invoke is handed back as an ordinary error result, so callers treat it just like a
  // failure from Final. Only a successful Invoke with a null call gives nullopt, which callers
  // report with a message of their own.
  if (!call) return zb::Result<zs::Any>(zb::Fail(call.error()));
  if (!*call) return std::nullopt;
  zb::Result<zs::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  return reply;
}

}  // namespace

// The comparison is exact, letter case included. For example, "project.wiki_get_card" is accepted
// and "project.wiki_create_card" is not.
bool IsReadOnlyWikiCallable(std::string_view call_id) {
  return std::find(kReadOnlyWikiCallables.begin(), kReadOnlyWikiCallables.end(), call_id) !=
         kReadOnlyWikiCallables.end();
}

// The meta project's id and actor are looked up once, before the loop, so every attempt goes to
// the same target with the same request. A missing id, an id that does not parse and an actor that
// is not running fail straight away; only a call not yet registered is worth waiting for.
zb::Result<zs::Any> WikiWing::ForwardSystemWiki(const wa::PureContextPtr& ctx, std::string_view call_id,
                                                const zs::Any& request) {
  const std::string meta = sources_.MetaProject();
  if (meta.empty()) return zb::Fail(std::string(kErrNoMetaProject));
  zb::Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(meta);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "system.wiki: invalid system meta project id: {}", id.error()));
  wa::RefPtr target = ctx->LookupID(wendrel::id::From(*id));
  if (!target) return zb::Fail(std::string(kErrMetaNotRunning));
  const wc::ContextPtr lifecycle = ctx->Lifecycle();
  const wa::ClockPtr clock = ctx->Clock();
  // The loop has no end condition of its own: it is left through one of the returns below, at the
  // latest on attempt 20, counted from 0.
  for (int attempt = 0;; ++attempt) {
    std::optional<zb::Result<zs::Any>> reply = CallOnce(lifecycle, *clock, target, call_id, request);
    // A null call is final and is not retried.
    if (!reply) return zb::Fail(fmt::format("system.wiki: forward {} returned nil call", call_id));
    if (*reply) return std::move(**reply);
    const zb::Error err = reply->error();
    // Checked before the pause, so the last failure is returned without another 500 ms wait. An
    // error of any other kind ends the loop on the attempt that met it.
    if (attempt == kSystemWikiAttempts - 1 || !IsCallNotRegisteredErr(err)) {
      return zb::Fail(zb::Wrapf(err, "system.wiki: forward {}: {}", call_id, err));
    }
    // The meta project may still be registering its calls.
    wa::Tick tick = wa::After(*clock, kSystemWikiRetryDelay);
    // Index 0 is the tick. Otherwise the actor's lifecycle has ended: the pending tick is stopped
    // and the caller gets the last call error instead of waiting out the remaining attempts.
    if (wc::Select({tick.Done(), lifecycle->Done()}) != 0) {
      tick.Stop();
      return zb::Fail(zb::Wrapf(err, "system.wiki: forward {}: {}", call_id, err));
    }
  }
}

// Ids are compared across all mounts before the first name is looked at, so a project whose name
// happens to equal another project's id cannot hide it. Mounts marked System are not filtered out.
zb::Result<std::string> WikiWing::ProjectActorIDStrict(std::string_view ref) const {
  // Refused up front, since an empty reference would otherwise equal the id of a mount that has no
  // actor id.
  if (ref.empty()) return zb::Fail(std::string("project id is empty"));
  const std::vector<domain::ProjectRef> mounts = sources_.Mounts();
  for (const domain::ProjectRef& m : mounts) {
    if (m.ActorID == ref) return m.ActorID;
  }
  // With duplicate names the earliest mount wins. "ONE" finds a project named "One".
  for (const domain::ProjectRef& m : mounts) {
    if (zb::EqualFoldAscii(m.Name, ref)) return m.ActorID;
  }
  return zb::Fail(fmt::format("project {} not found", zb::Quote(ref)));
}

// The checks run in the order role, callable, project, and the first to fail decides the error, so
// a caller without the role learns nothing about the other two. Unlike ForwardSystemWiki this
// makes a single attempt: a call not yet registered comes back as an error at once.
zb::Result<domain::ProjectWikiForwardResp> WikiWing::HandleProjectWikiForward(
    const wa::PureContextPtr& ctx, const domain::ProjectWikiForwardReq& req) {
  const std::string role = ctx->Identity().Role.Text();
  if (role != policy::kRoleSystem && role != policy::kRoleAdmin) {
    return zb::Fail(
        fmt::format("project.wiki.forward: forbidden: requires system or admin role, got {}", zb::Quote(role)));
  }
  if (!IsReadOnlyWikiCallable(req.Callable)) {
    return zb::Fail(fmt::format("project.wiki.forward: callable {} is not a whitelisted read-only project.wiki_* call",
                                zb::Quote(req.Callable)));
  }
  zb::Result<std::string> actor_id = ProjectActorIDStrict(req.ProjectID);
  if (!actor_id) return zb::Fail(zb::Wrapf(actor_id.error(), "project.wiki.forward: {}", actor_id.error()));
  zb::Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(*actor_id);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "project.wiki.forward: invalid project actor id: {}", id.error()));
  wa::RefPtr project = ctx->LookupID(wendrel::id::From(*id));
  if (!project) {
    // The message quotes the reference the caller gave, which may be a name, not the actor id it
    // resolved to.
    return zb::Fail(fmt::format("project.wiki.forward: project actor for {} not running", zb::Quote(req.ProjectID)));
  }
  // Handed over as JSON bytes, which the project decodes into its own
  // typed request as it does for any outside caller.
  const zs::Any payload = req.Payload.empty() ? zs::Any() : zs::Any(zs::Bytes(req.Payload.text()));
  std::optional<zb::Result<zs::Any>> reply = CallOnce(ctx->Lifecycle(), *ctx->Clock(), project, req.Callable, payload);
  if (!reply) return zb::Fail(fmt::format("project.wiki.forward: forward {} returned nil call", req.Callable));
  if (!*reply) {
    return zb::Fail(zb::Wrapf(reply->error(), "project.wiki.forward: forward {}: {}", req.Callable, reply->error()));
  }
  domain::ProjectWikiForwardResp out;
  const zs::Any& value = **reply;
  // Raw JSON is passed through without decoding, which keeps its key order and spacing. Bytes are
  // taken as JSON text without being parsed, and any other typed value is encoded. A nil reply
  // leaves Result as it was constructed.
  if (const zs::RawJSON* raw = value.Get<zs::RawJSON>()) {
    out.Result = *raw;
  } else if (const zs::Bytes* bytes = value.Get<zs::Bytes>()) {
    out.Result = zs::RawJSON(bytes->str());
  } else if (!value.IsNil()) {
    zb::Result<std::string> json = zarvo::transport::MarshalJSON(value);
    if (!json) {
      return zb::Fail(
          zb::Wrapf(json.error(), "project.wiki.forward: encode {} response: {}", req.Callable, json.error()));
    }
    out.Result = zs::RawJSON(std::move(*json));
  }
  return out;
}

// The handlers capture this wing by pointer, so it must outlive the map they are added to.
void WikiWing::AddHandlers(HandlerMap& h) {
  // Each system wiki call passes its request on unchanged and accepts only
  // the reply type the project call gives.
  auto forward = [this]<class Req, class Resp>(std::string_view project_call, std::string_view mismatch) {
    // Both string views are stored without copying their text. That holds because the
    // registrations below pass string literals; a temporary string would leave the handler with a
    // dangling view.
    return [this, project_call, mismatch](const wa::PureContextPtr& c, Req req) -> zb::Result<Resp> {
      zb::Result<zs::Any> reply = ForwardSystemWiki(c, project_call, zs::Any(std::move(req)));
      if (!reply) return zb::Fail(reply.error());
      if (const Resp* typed = reply->Get<Resp>()) return *typed;
      return zb::Fail(std::string(mismatch));
    };
  };
  h.emplace("workspace.wiki_list_cards",
            forward.operator()<domain::WikiListCardsReq, domain::WikiListCardsResp>(
                "project.wiki_list_cards", "system.wiki.list_cards: unexpected response type"));
  h.emplace("workspace.wiki_search_card_content",
            forward.operator()<domain::WikiSearchCardContentReq, domain::WikiSearchCardContentResp>(
                "project.wiki_search_card_content", "system.wiki.search_card_content: unexpected response type"));
  h.emplace("workspace.wiki_get_card", forward.operator()<domain::WikiGetCardReq, domain::WikiGetCardResp>(
                                           "project.wiki_get_card", "system.wiki.get_card: unexpected response type"));
  // The calls that write use the same forward as those that read. kReadOnlyWikiCallables is not
  // consulted on this path; it limits "workspace.project_wiki_forward" only.
  h.emplace("workspace.wiki_create_card",
            forward.operator()<domain::WikiCreateCardReq, domain::WikiCreateCardResp>(
                "project.wiki_create_card", "system.wiki.create_card: unexpected response type"));
  h.emplace("workspace.wiki_edit_card",
            forward.operator()<domain::WikiEditCardReq, domain::WikiEditCardResp>(
                "project.wiki_edit_card", "system.wiki.edit_card: unexpected response type"));
  h.emplace("workspace.wiki_delete_card",
            forward.operator()<domain::WikiDeleteCardReq, domain::WikiDeleteCardResp>(
                "project.wiki_delete_card", "system.wiki.delete_card: unexpected response type"));
  // Answers from the meta project's component, with the same retries as the wiki calls.
  h.emplace("workspace.component_get",
            forward.operator()<domain::ProjectComponentGetReq, domain::ProjectComponentGetResp>(
                "project.component_get", "system.component.get: unexpected response type"));
  h.emplace("workspace.project_wiki_forward",
            [this](const wa::PureContextPtr& c, domain::ProjectWikiForwardReq req)
                -> zb::Result<domain::ProjectWikiForwardResp> { return HandleProjectWikiForward(c, req); });
  // Returns a plain response rather than a Result, because projects that fail are left out of the
  // list instead of failing the call.
  h.emplace("workspace.wiki_list_starred",
            [this](const wa::PureContextPtr& c, domain::WikiListStarredReq) -> domain::WikiListStarredResp {
              return HandleWikiListStarred(c);
            });
}

}  // namespace quillnest::workspace
