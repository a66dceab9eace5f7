// Calls to other services in a named role.
#include "pkg/actor/appmanager/lifecycle/calls.h"

#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kSubject = "appmanager";

std::vector<wendrel::message::Headers> RoleHeaders(std::string_view role) {
  return {{{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
           {std::string(wendrel::message::kHeaderCallerSubject), std::string(kSubject)}}};
}

}  // namespace

zb::Result<zarvo::schema::Any> CallAs(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                                      const zarvo::schema::Any& payload, std::string_view role) {
  return CallWithin(ctx->Lifecycle(), target, call_id, payload, role);
}

zb::Result<zarvo::schema::Any> CallWithin(const wendrel::concurrency::ContextPtr& within, const wa::RefPtr& target,
                                          std::string_view call_id, const zarvo::schema::Any& payload,
                                          std::string_view role) {
  zb::Result<wa::CallPtr> call = target->Invoke(within, call_id, payload, RoleHeaders(role));
  if (!call) return zb::Fail(call.error());
  if (!*call) return zb::Fail(zb::Errorf("{}: no call handle", call_id));
  zb::Result<zarvo::schema::Any> got = (*call)->Final(within);
  (void)(*call)->Close();
  return got;
}

void TellAs(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
            const zarvo::schema::Any& payload, std::string_view role) {
  zb::Result<wa::CallPtr> call = target->Invoke(ctx->Lifecycle(), call_id, payload, RoleHeaders(role));
  if (call && *call) (void)(*call)->Close();
}

}  // namespace quillnest::appmanager::lifecycle
