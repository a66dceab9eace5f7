// The effective policy and layout over an agent's session, and the
// "compaction_configure" call.
#include "pkg/actor/agent/context/compaction_configure.h"

namespace quillnest::agent::context {

// Answers the configure call in a fixed order: changes to the session come first, then the host
// supplies the kind configuration and layout texts, and last the session is read for the reply, so
// the caller sees the state its own request produced. The stored override and the kind's policy
// meet in one resolution function, which the plain policy lookup uses as well. Each look at the
// session goes through its Read and copies out what it needs, so no reference into the session
// outlives the callback.
EffectivePolicy SessionCompactionPolicy(const session::AgentSession& session, const domain::AgentKindConfig& kind) {
  const std::optional<domain::CompactionPolicy> override_policy = session.Read(
      [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.compaction_override; });
  return ResolveCompactionPolicy(override_policy, &kind);
}

std::vector<domain::ContextSegment> EstimateSessionLayout(const session::AgentSession& session,
                                                          const LayoutTexts& texts) {
  return session.Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    return EstimateLayout(texts, rec.Steps(), rec.Raw().SummarySegments, doc.calibration.get());
  });
}

domain::AgentCompactionConfigureResp ConfigureCompaction(session::AgentSession& session,
                                                         const domain::AgentCompactionConfigureReq& req,
                                                         const CompactionConfigureHost& host) {
  // Must run before the policy branch: when a request carries both, the save there happens after
  // the list has been emptied.
  if (req.ResetSummary) session.ClearSummaries();
  if (req.CompactionPolicy) {
    session.SetCompactionOverride(*req.CompactionPolicy);
    host.Save();
  }
  const domain::AgentKindConfig kind = host.KindConfig();
  const LayoutTexts texts = host.Layout();
  domain::AgentCompactionConfigureResp resp;
  // Summaries and override are copied in one Read, so they belong to the same moment. The estimate
  // below makes a Read of its own.
  const std::optional<domain::CompactionPolicy> override_policy =
      session.Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
        resp.SummarySegments = rec.Raw().SummarySegments;
        return doc.compaction_override;
      });
  resp.CompactionPolicy = ResolveCompactionPolicy(override_policy, &kind).policy;
  resp.EstimatedTokens = LayoutTokens(EstimateSessionLayout(session, texts));
  // A disabled override is still the policy returned, yet the source then reads "kind".
  resp.Source = std::string(override_policy && override_policy->Enabled ? kSourceInstance : kSourceKind);
  return resp;
}

}  // namespace quillnest::agent::context
