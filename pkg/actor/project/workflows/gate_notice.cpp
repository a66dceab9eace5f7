// The notice of a workflow gate that waits for the user. A gate card
// (exec kind "gate") waits while it is in "doing"; the project, where its
// status changes, puts one toast card on the user's screen when it begins
// to wait, with a button that stands for approving it, and takes every
// notice of the gate back once it stops waiting, whether it was approved,
// rejected, moved on by hand or deleted. The toast service only relays the
// button: the page turns it into a form the user confirms.
#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/toast/api.h"
#include "pkg/domain/gen/toast.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kGateKind = "gate";
constexpr std::string_view kWaiting = "doing";
// What the notice's button stands for, with the schema id of its request
// (WorkspaceGateApproveReq), from which a window may build the form.
constexpr std::string_view kGateApproveCall = "workspace.gate_approve";
constexpr std::string_view kGateRejectCall = "workspace.gate_reject";
constexpr std::uint64_t kGateApproveSchemaID = 3804;
constexpr std::string_view kArgProject = "ProjectId";
constexpr std::string_view kArgTaskCard = "TaskCardId";
constexpr std::string_view kNoticeTitle = "Gate {} waits for your approval";
constexpr std::string_view kNoticeLabel = "Approve";
constexpr auto kToastLimit = std::chrono::seconds(5);

constexpr std::string_view kLogShowFailed = "workflow: gate notice could not be shown";
constexpr std::string_view kLogDismissFailed = "workflow: gate notice could not be taken back";

// The exec kind of a card's data table "exec", trimmed.
std::string ExecKind(const cards::CardRecord& card) {
  if (!card.Data) return {};
  auto exec = card.Data->find("exec");
  if (exec == card.Data->end() || exec->second.kind != cards::DataValue::Kind::kMap) return {};
  auto kind = exec->second.map->find("kind");
  if (kind == exec->second.map->end() || kind->second.kind != cards::DataValue::Kind::kString) return {};
  return std::string(zb::TrimSpace(kind->second.text));
}

bool Waits(const cards::CardRecord* card) {
  return card != nullptr && card->Status == kWaiting && ExecKind(*card) == kGateKind;
}

template <class T>
zb::Result<T> AskToasts(const wa::PureContextPtr& ctx, const wa::RefPtr& toasts, std::string_view call_id,
                        zs::Any payload) {
  const wc::ContextPtr limited = LimitedContext(ctx, kToastLimit);
  zb::Result<wa::CallPtr> call = toasts->Invoke(limited, call_id, std::move(payload));
  if (!call) return zb::Fail(zb::Wrapf(call.error(), "{}: {}", call_id, call.error()));
  if (!*call) return zb::Fail(zb::Errorf("{}: not sent", call_id));
  zb::Result<zs::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "{}: {}", call_id, reply.error()));
  if (reply->IsNil()) return T{};
  std::optional<T> out = ReplyAs<T>(*reply);
  if (!out) return zb::Fail(zb::Errorf("{}: unexpected reply", call_id));
  return *out;
}

// An action argument's text; empty when it is missing or not a text.
std::string ArgText(const std::map<std::string, zs::Any>& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return {};
  const std::string* text = it->second.Get<std::string>();
  return text ? *text : std::string();
}

// A notice whose button decides this project's gate `card_id`, whoever
// posted it.
bool IsNoticeOf(const domain::ToastCard& c, const std::string& project_id, const std::string& card_id) {
  if (c.ActionCallable != kGateApproveCall && c.ActionCallable != kGateRejectCall) return false;
  if (ArgText(c.ActionArgs, kArgTaskCard) != card_id) return false;
  const std::string project = ArgText(c.ActionArgs, kArgProject);
  return project.empty() || project == project_id;
}

}  // namespace

void WorkflowCalls::SyncGateNotice(const wa::PureContextPtr& ctx, const cards::CardRecord* before,
                                   const cards::CardRecord* after) {
  const bool waited = Waits(before);
  const bool waits = Waits(after);
  if (waited == waits || !ctx) return;
  wa::RefPtr toasts = ctx->LookupService(toast::kServiceName);
  if (!toasts) return;
  const std::string project_id = SelfActorID(ctx);
  if (waits) {
    domain::ToastShowReq req;
    req.Title = fmt::format(fmt::runtime(kNoticeTitle), zb::Quote(after->Title));
    req.Body = std::string(zb::TrimSpace(after->Body));
    req.Kind = "info";
    req.ActionLabel = std::string(kNoticeLabel);
    req.ActionCallable = std::string(kGateApproveCall);
    req.ActionArgs = {{std::string(kArgProject), zs::Any(project_id)},
                      {std::string(kArgTaskCard), zs::Any(after->Title)}};
    req.ActionSchemaID = kGateApproveSchemaID;
    if (zb::Result<domain::ToastShowResp> shown = AskToasts<domain::ToastShowResp>(ctx, toasts, toast::kCallShow, req);
        !shown) {
      ctx->Logger()->Warn(kLogShowFailed, {"card", after->Title, "error", shown.error().Text()});
    }
    return;
  }
  zb::Result<domain::ToastStateResp> state =
      AskToasts<domain::ToastStateResp>(ctx, toasts, toast::kCallState, domain::ToastStateReq{});
  if (!state) {
    ctx->Logger()->Warn(kLogDismissFailed, {"card", before->Title, "error", state.error().Text()});
    return;
  }
  for (const domain::ToastCard& c : state->Cards) {
    if (!IsNoticeOf(c, project_id, before->Title)) continue;
    zb::Result<domain::ToastDismissResp> gone =
        AskToasts<domain::ToastDismissResp>(ctx, toasts, toast::kCallDismiss, domain::ToastDismissReq{c.ID});
    if (!gone)
      ctx->Logger()->Warn(kLogDismissFailed, {"card", before->Title, "toast", c.ID, "error", gone.error().Text()});
  }
}

}  // namespace quillnest::project
