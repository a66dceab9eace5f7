// The effective policy and layout over an agent's session, and the
// "compaction_configure" call.
#include "pkg/actor/agent/context/compaction_configure.h"

#include <mutex>

namespace quillnest::agent::context {

EffectivePolicy SessionCompactionPolicy(const session::AgentSession& session, const domain::AgentKindConfig& kind) {
  std::optional<domain::CompactionPolicy> override_policy;
  {
    std::lock_guard lock(session.Mutex());
    override_policy = session.Document().compaction_override;
  }
  return ResolveCompactionPolicy(override_policy, &kind);
}

std::vector<domain::ContextSegment> EstimateSessionLayout(const session::AgentSession& session,
                                                          const LayoutTexts& texts) {
  std::lock_guard lock(session.Mutex());
  const session::SessionRecord& rec = session.Record();
  return EstimateLayout(texts, rec.Steps(), rec.Raw().SummarySegments, session.Document().calibration.get());
}

domain::AgentCompactionConfigureResp ConfigureCompaction(session::AgentSession& session,
                                                         const domain::AgentCompactionConfigureReq& req,
                                                         const CompactionConfigureHost& host) {
  if (req.ResetSummary) {
    std::lock_guard lock(session.Mutex());
    session.Record().Raw().SummarySegments.clear();
  }
  if (req.CompactionPolicy) {
    {
      std::lock_guard lock(session.Mutex());
      session.Document().compaction_override = *req.CompactionPolicy;
    }
    host.Save();
  }
  const domain::AgentKindConfig kind = host.KindConfig();
  const LayoutTexts texts = host.Layout();
  domain::AgentCompactionConfigureResp resp;
  std::optional<domain::CompactionPolicy> override_policy;
  {
    std::lock_guard lock(session.Mutex());
    override_policy = session.Document().compaction_override;
    resp.SummarySegments = session.Record().Raw().SummarySegments;
  }
  resp.CompactionPolicy = ResolveCompactionPolicy(override_policy, &kind).policy;
  resp.EstimatedTokens = LayoutTokens(EstimateSessionLayout(session, texts));
  resp.Source = std::string(override_policy && override_policy->Enabled ? kSourceInstance : kSourceKind);
  return resp;
}

}  // namespace quillnest::agent::context
