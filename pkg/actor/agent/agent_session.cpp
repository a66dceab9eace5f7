// The agent actor's session operations: step events it produces itself, the
// agent document and session files, large-read snapshots and diagnostic
// reports, each handed to the session library.
#include <string>
#include <utility>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent {

zarvo::base::Status Actor::RecordActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event) {
  // The number is drawn before the event is applied, so that the stored
  // step and the published event carry the same one.
  const bool opens = event.Kind == domain::kStepOpened || event.Kind == domain::kStepInteractionRequested;
  if (opens && event.Seq == 0) event.Seq = AllocSeq();
  ApplyStepEvent(event);
  zarvo::base::Status emitted = EmitActorStepEvent(ctx, event);
  TakeSnapshot();
  return emitted;
}

zarvo::base::Status Actor::SaveMailbox(const wendrel::actor::ContextPtr& ctx) { return Storage().SaveMailbox(ctx); }

zarvo::base::Status Actor::LoadMailbox(const wendrel::actor::ContextPtr& ctx) { return Storage().LoadMailbox(ctx); }

void Actor::LoadRequestRecords() { Storage().LoadRequestRecords(); }

zarvo::base::Status Actor::SaveSnapshot(std::string_view id, std::string_view bytes) {
  return Storage().SaveSnapshot(id, bytes);
}

zarvo::base::Result<std::string> Actor::LoadSnapshot(std::string_view id) const { return Storage().LoadSnapshot(id); }

zarvo::base::Result<session::ReadSnapshotResp> Actor::HandleReadSnapshot(const wendrel::actor::PureContextPtr&,
                                                                         const session::ReadSnapshotReq& req) const {
  return Storage().HandleReadSnapshot(req);
}

void Actor::ReportDiagnostic(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                             const domain::OracleReportDiagnosticReq& report) {
  session::ReportDiagnostic(ctx, report);
}

}  // namespace quillnest::agent
