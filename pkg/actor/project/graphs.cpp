// The project's graph store: envelopes by kind and id, held in the public
// component Graphs and in the meta folder's graphs.json, saved with an
// optimistic revision check.

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/workflows/workflows_wing.h"
#include "pkg/domain/gen/events.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

// What the legacy state file held of the graphs.
struct LegacyGraphs {
  // Left unset when the old state has no graphs, in which case LoadGraphs leaves the store empty.
  std::optional<std::map<std::string, domain::ProjectGraphEnvelopeResp>> Graphs;
};
ZARVO_RECORD(LegacyGraphs, "project", ZARVO_FIELD(Graphs, "Graphs", R"(json:"graphs")"));

// The part of a target graph a concept lookup reads.
struct TargetConcepts {
  std::vector<domain::Concept> Concepts;
};
ZARVO_RECORD(TargetConcepts, "project", ZARVO_FIELD(Concepts, "Concepts", R"(json:"Concepts")"));

}  // namespace

// The zero byte keeps the two parts apart: kind "ab" with id "c" and kind "a" with id "bc" would
// otherwise both give "abc". These keys are also the map keys written to graphs.json, so a changed
// form would no longer find graphs already saved. push_back is used because a zero byte inside a C
// string literal would end it.
std::string GraphKey(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key.push_back('\0');
  key.append(id);
  return key;
}

// Tries graphs.json first and turns to the old state file only when graphs.json does not exist.
// The store is cleared up front, so after any failure it is empty and does not hold a mix of old
// and new envelopes.
Status Actor::LoadGraphs() {
  std::unique_lock lk(graph_mu_);
  graphs_.clear();
  // A reload gives a repaired file a fresh chance; until then the remembered error makes every
  // save fail.
  graphs_unreadable_.reset();
  // A file that exists and cannot be read holds graphs nothing else has:
  // it stays as it is for the user to repair, and is never written over.
  auto unreadable = [&](const Error& cause) {
    graphs_unreadable_ =
        zb::Error::Wrap(fmt::format(persist::document::kFmtUnreadable, kTypeName, GraphsPath(), cause.Text()), cause);
    return zb::Fail(*graphs_unreadable_);
  };
  Result<std::optional<std::string>> text = ReadOptionalFile(GraphsPath());
  if (!text) return unreadable(text.error());
  if (*text) {
    std::map<std::string, domain::ProjectGraphEnvelopeResp> loaded;
    if (Status st = zarvo::transport::UnmarshalJSON(**text, loaded); !st) return unreadable(st.error());
    // Decoding goes into a local map first, so a file that breaks off halfway leaves nothing in
    // the store.
    graphs_ = std::move(loaded);
    ++graph_changes_;
    return {};
  }
  Result<std::optional<std::string>> state = ReadOptionalFile(StatePath());
  if (!state) return zb::Fail(WrapError(msg::kReadStateForGraphs, state.error()));
  // Neither file exists: a new project, which starts with no graphs and is not an error.
  if (!*state) return {};
  LegacyGraphs legacy;
  if (Status st = zarvo::transport::UnmarshalJSON(**state, legacy); !st) {
    return zb::Fail(WrapError(msg::kUnmarshalOldGraphs, st.error()));
  }
  if (legacy.Graphs) {
    // The old graphs are only taken into memory here. They reach graphs.json with the next
    // successful save, which writes the whole store.
    graphs_ = std::move(*legacy.Graphs);
    ++graph_changes_;
  }
  return {};
}

// The caller must hold graph_mu_ exclusively, as GraphSave does; taking the lock again in here
// would deadlock. Each call writes every envelope, not just the changed one.
Status Actor::SaveGraphsLocked() {
  std::error_code ec;
  fs::create_directories(MetaDir(), ec);
  if (ec) return zb::Fail(zb::Errorf(msg::kMkdirMeta, ec.message()));
  // This check has to stand before the write, since it is what keeps an unreadable graphs.json
  // from being replaced by the store that was emptied when loading failed.
  if (graphs_unreadable_) return zb::Fail(*graphs_unreadable_);
  Result<std::string> json = zarvo::transport::MarshalJSON(graphs_);
  if (!json) return zb::Fail(WrapError(msg::kMarshalGraphs, json.error()));
  if (Status st = persist::WriteFileAtomic(GraphsPath(), *json, 0644); !st) {
    return zb::Fail(WrapError(msg::kWriteGraphs, st.error()));
  }
  return {};
}

// Counts up before formatting, so a counter at 4 gives "rev-5". The caller holds graph_mu_
// exclusively, which keeps two saves from getting the same number.
std::string Actor::MintRevisionLocked() { return fmt::format("rev-{}", ++graph_rev_seq_); }

Result<domain::ProjectGraphEnvelopeResp> Actor::GraphGet(const wa::PureContextPtr& ctx,
                                                         const domain::ProjectGraphGetReq& req) {
  if (req.GraphKind.empty() || req.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kGraphGetRequired)));
  domain::ProjectGraphEnvelopeResp env;
  // This kind is computed and not looked up in graphs_, since GraphSave refuses to store it. A
  // workflow_topo function in the options takes the place of the built-in derivation.
  if (req.GraphKind == kWorkflowTopoKind) {
    Result<domain::ProjectGraphEnvelopeResp> derived =
        options_.workflow_topo ? options_.workflow_topo(ctx, req.ID) : WorkflowTopoEnvelope(ctx, req.ID);
    if (!derived) return zb::Fail(derived.error());
    env = std::move(*derived);
  } else {
    std::shared_lock lk(graph_mu_);
    auto it = graphs_.find(GraphKey(req.GraphKind, req.ID));
    if (it == graphs_.end()) return zb::Fail(zb::Errorf(msg::kGraphGetNotFound, req.GraphKind, req.ID));
    // Copied under the lock, because a save may replace the stored envelope as soon as the lock is
    // gone.
    env = it->second;
  }
  // An empty revision accepts whatever is current. Only the latest envelope is kept, so asking for
  // "rev-3" when "rev-4" is stored fails and does not return older content.
  if (!req.Revision.empty() && req.Revision != env.Meta.Revision) {
    return zb::Fail(zb::Errorf(msg::kGraphGetRevision, zb::Quote(req.Revision), req.GraphKind, req.ID));
  }
  return env;
}

Result<domain::ProjectGraphEnvelopeResp> Actor::WorkflowTopoEnvelope(const wa::PureContextPtr&,
                                                                     std::string_view map_id) {
  // Derived from the cards at every read; a map that cannot be read gives
  // an empty graph without a revision.
  const workflowgraph::Topology::Loaded loaded = workflows_->Topology()->Load(map_id);
  return workflowgraph::BuildWfTopoEnvelope(map_id, loaded.revision, loaded.graph, clock_->Now());
}

Result<domain::ProjectGraphConceptGetResp> Actor::GraphConceptGet(const wa::PureContextPtr&,
                                                                  const domain::ProjectGraphConceptGetReq& req) {
  if (req.GraphKind.empty() || req.ID.empty() || req.ConceptID.empty()) {
    return zb::Fail(zb::Error(std::string(msg::kConceptRequired)));
  }
  // Filled under the shared lock and decoded after it is released, so parsing a large graph does
  // not hold up a save.
  domain::ProjectGraphEnvelopeResp env;
  {
    std::shared_lock lk(graph_mu_);
    auto it = graphs_.find(GraphKey(req.GraphKind, req.ID));
    if (it == graphs_.end()) return zb::Fail(zb::Errorf(msg::kConceptGraphNotFound, req.GraphKind, req.ID));
    env = it->second;
  }
  TargetConcepts graph;
  if (Status st = zarvo::transport::UnmarshalJSON(env.EnvelopeText, graph); !st) {
    return zb::Fail(WrapError(msg::kConceptDecode, st.error()));
  }
  // The loop variable is not const so that the match can be moved out of the local graph. The
  // first concept with the id wins.
  for (domain::Concept& c : graph.Concepts) {
    if (c.ID == req.ConceptID) {
      // The revision comes from the same copy as the concept, so the two belong together even if a
      // save lands in between.
      return domain::ProjectGraphConceptGetResp{std::move(c), req.GraphKind, req.ID, env.Meta.Revision};
    }
  }
  return zb::Fail(zb::Errorf(msg::kConceptNotFound, zb::Quote(req.ConceptID)));
}

Result<domain::ProjectGraphEnvelopeResp> Actor::GraphSave(const wa::PureContextPtr& ctx,
                                                          const domain::ProjectGraphSaveReq& req) {
  if (req.GraphKind.empty() || req.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kGraphSaveRequired)));
  if (req.GraphKind == kWorkflowTopoKind) return zb::Fail(zb::Error(std::string(msg::kGraphSaveDerived)));
  // Lives outside the locked block because the event and the reply are built from it after
  // graph_mu_ is released. A failed write returns before the event, so listeners hear only of
  // graphs that reached the disk.
  domain::ProjectGraphEnvelopeResp stored;
  {
    std::unique_lock lk(graph_mu_);
    const std::string key = GraphKey(req.GraphKind, req.ID);
    auto it = graphs_.find(key);
    // Expecting "rev-4" passes only while "rev-4" is stored; a newer "rev-5" or a missing graph
    // fails. An empty expectation skips the check, and the save then creates or overwrites. Check
    // and store share one exclusive lock, so no other save can slip between them.
    if (!req.ExpectedRevision.empty() && (it == graphs_.end() || it->second.Meta.Revision != req.ExpectedRevision)) {
      return zb::Fail(zb::Errorf(msg::kGraphSaveRevision, zb::Quote(req.ExpectedRevision)));
    }
    domain::GraphSnapshotMeta meta = req.Meta;
    // The request's kind and id replace those in its meta, so an envelope cannot disagree with the
    // key it is stored under.
    meta.GraphKind = req.GraphKind;
    meta.ID = req.ID;
    if (meta.ProjectID.empty()) meta.ProjectID = req.ProjectID;
    // A caller that sends back the meta it read, with "rev-4" both there and as the expectation,
    // gets a newly minted revision. A different, non-empty revision in the meta is kept as the
    // caller's own choice.
    if (meta.Revision.empty() || meta.Revision == req.ExpectedRevision) meta.Revision = MintRevisionLocked();
    // Read once, so a graph saved without a creation time gets two identical times.
    const std::string now = NowRFC3339();
    if (meta.CreatedAt.empty()) meta.CreatedAt = now;
    meta.UpdatedAt = now;
    stored = domain::ProjectGraphEnvelopeResp{std::move(meta), req.EnvelopeText};
    graphs_[key] = stored;
    ++graph_changes_;
    // A failed write keeps the envelope in memory; the next save writes it.
    if (Status st = SaveGraphsLocked(); !st) return zb::Fail(st.error());
  }
  (void)ctx->EmitEvent(kEventGraphChanged, zarvo::schema::Any(domain::GraphChangedEvent{
                                               stored.Meta.GraphKind, stored.Meta.ID, stored.Meta.Revision}));
  return stored;
}

}  // namespace quillnest::project
