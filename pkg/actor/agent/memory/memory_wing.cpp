// The memory mode on the agent actor: mount synchronisation, checkpoints,
// the prompt blocks and the memory calls.
#include "pkg/actor/agent/memory/memory_wing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>

#include "pkg/actor/agent/components/remote.h"
#include "pkg/actor/agent/context/prompt_components.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/memory.h"
#include "pkg/persist/markdown_persist.h"
#include "pkg/actor/agent/compaction/one_shot.h"
#include "pkg/panicprobe/safe_go.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace mem = memory;
namespace wc = wendrel::concurrency;

// Connects the associative memory graph to a running agent. Sync mounts or drops the graph, fills
// it from the card files named by the manifest in the session document and then seeds the role
// anchor. The block methods turn recalls into prompt text, and HandlerFor supplies the call
// handlers. Calls that change nodes or edges alter the graph, save through the host, undo the
// change if the save fails and only then refresh the prompt. A saved node also starts a background
// model call whose answers return to the actor as further calls. The graph pointer is copied under
// mu_ and used without that lock.
constexpr std::string_view kRoleAnchorPrefix = "role:";
constexpr std::string_view kRoleHeadPrefix = "Agent role: ";
// Counted in code points; the dots that NodeHead appends come on top.
constexpr std::size_t kHeadRunes = 60;
constexpr std::int32_t kDefaultRecallLimit = 20;

// The heading serves twice: it opens the block's text, and MemorySegmentKind recognises the block
// by it. Both read these constants, so a heading is changed here only.
struct BlockKind {
  std::string_view heading;
  std::string_view id;
  std::string_view label;
};
constexpr BlockKind kOntologyBlock{"## Active Memory (Ontology)", "memory-ontology", "Memory (Ontology)"};
constexpr BlockKind kExperienceBlock{"## Active Memory (Experience Heads)", "memory-experience", "Memory (Experience)"};
constexpr BlockKind kSessionBlock{"## Active Memory (Session)", "memory-session", "Memory (Session)"};

// Counts code points rather than bytes by decoding one at a time. The loop ends only because each
// decode of non-empty text consumes at least one byte.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<std::size_t>(zb::DecodeRune(s).size));
    ++n;
  }
  return n;
}

// The first `runes` code points of s.
std::string_view RunePrefix(std::string_view s, std::size_t runes) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < runes && at < s.size(); ++i) {
    at += static_cast<std::size_t>(zb::DecodeRune(s.substr(at)).size);
  }
  return s.substr(0, at);
}

// Estimates one token per four code points, rounded down but at least 1: 3 code points give 1, and
// 10 give 2.
std::int64_t TokensOf(std::string_view text) { return std::max<std::int64_t>(1, RuneCount(text) / 4); }

std::string Block(std::string_view heading, const std::vector<std::string>& lines) {
  std::string out(heading);
  out += "\n\n";
  for (const std::string& l : lines) out += l + "\n";
  // Trimming drops the newline after the last line, so a block ends with its text.
  return std::string(zb::TrimSpace(out));
}

// Compares exactly, so callers lower the case first. "unknown" matches no listed layer and gives
// nullopt like any other stray name.
std::optional<mem::NodeType> LayerOf(std::string_view name) {
  for (mem::NodeType t : {mem::NodeType::kSession, mem::NodeType::kExperience, mem::NodeType::kOntology}) {
    if (mem::NodeTypeName(t) == name) return t;
  }
  return std::nullopt;
}

// A time that was never set becomes an empty string instead of a formatted zero date.
std::string TimeText(const zb::Time& t) { return t.IsZero() ? std::string() : t.FormatRFC3339Nano(); }

domain::MemoryNode ConvertNode(const mem::Node& n) {
  domain::MemoryNode out;
  out.ID = n.ID;
  out.Layer = std::string(mem::NodeTypeName(n.Type));
  out.Content = n.Label;
  out.Head = n.Head;
  // The reply type uses 32-bit numbers for tokens, energy and access tick; the graph keeps its
  // 64-bit values.
  out.Tokens = static_cast<std::int32_t>(n.Tokens);
  out.Energy = static_cast<float>(n.Energy);
  out.CreatedAt = TimeText(n.CreatedAt);
  out.AccessedAt = TimeText(n.AccessedAt);
  out.MarkedForDeath = n.MarkDeath;
  out.Protected = n.Protected;
  out.LastAccessTick = static_cast<std::int32_t>(n.LastAccessTick);
  return out;
}

zb::Error Err(std::string_view text) { return zb::Error(std::string(text)); }

constexpr std::string_view kCallToolJudge = "aiaggregator.tool_judge";
// The new node can be among these 12 and is then skipped, which leaves 11 candidates.
constexpr std::int64_t kWeaveCandidates = 12;
constexpr std::chrono::seconds kWeaveCallLimit{30};
constexpr std::chrono::seconds kWeaveApplyLimit{5};

struct WeaveEdgeJSON {
  std::string Decision;
  std::string TargetNodeID;
};
// Accepts two reply shapes: a list under "edges", or a single decision with its target at the top
// level.
struct WeaveReplyJSON {
  std::vector<WeaveEdgeJSON> Edges;
  std::string Decision;
  std::string TargetNodeID;
};

ZARVO_RECORD(WeaveEdgeJSON, "agent", ZARVO_FIELD(Decision, "Decision", R"(json:"decision")"),
             ZARVO_FIELD(TargetNodeID, "TargetNodeID", R"(json:"target_node_id")"));
ZARVO_RECORD(WeaveReplyJSON, "agent", ZARVO_FIELD(Edges, "Edges", R"(json:"edges")"),
             ZARVO_FIELD(Decision, "Decision", R"(json:"decision")"),
             ZARVO_FIELD(TargetNodeID, "TargetNodeID", R"(json:"target_node_id")"));

}  // namespace

// Reads the model's reply leniently. Text around the outermost braces is cut off, so a JSON object
// wrapped in prose still parses, and a reply that does not parse yields no decisions. Decisions
// come back in lower case, which the later comparisons with "skip" rely on.
std::vector<WeaveDecision> DecodeWeaveDecisions(std::string_view reply) {
  std::string_view text = zb::TrimSpace(reply);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // Without a usable pair of braces the whole text goes to the parser. The last test keeps the
  // length below from underflowing when a closing brace comes first.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    text = text.substr(open, close - open + 1);
  }
  WeaveReplyJSON parsed;
  if (!zarvo::transport::UnmarshalJSON(text, parsed)) return {};
  std::vector<WeaveDecision> out;
  // The top-level decision counts only when the list is empty; if a reply carries both, the list
  // wins.
  if (parsed.Edges.empty() && !parsed.Decision.empty()) {
    out.push_back({zb::ToLowerAscii(parsed.Decision), parsed.TargetNodeID});
    return out;
  }
  for (const WeaveEdgeJSON& e : parsed.Edges) out.push_back({zb::ToLowerAscii(e.Decision), e.TargetNodeID});
  return out;
}

namespace {

// The host of a memory held alone: each hook does nothing.
AgentMemory::Host& NoHost() {
  // One static instance serves every memory without a host, so host_ can be called without a null
  // check.
  static AgentMemory::Host none;
  return none;
}

}  // namespace

AgentMemory::AgentMemory(session::AgentSession& session, std::string folder, Host* host)
    : session_(session), folder_(std::move(folder)), host_(host ? *host : NoHost()) {}

// Copies the pointer under the shared lock. The caller's copy keeps the graph alive even if Sync
// drops it meanwhile, and the graph does its own locking, so mu_ need not be held while working on
// it.
std::shared_ptr<mem::MemoryGraph> AgentMemory::GraphRead() const {
  std::shared_lock lock(mu_);
  return graph_;
}

std::string AgentMemory::ManifestText() const {
  return session_.Read([](const session::SessionRecord&, const session::DocumentState& doc) {
    // Copies the text out while the document is being read, so no view into it leaves the
    // callback.
    return std::string(doc.memory_persisted.text());
  });
}

void AgentMemory::SetManifest(std::string text) { session_.SetMemoryCheckpoint(std::move(text)); }

// Requires `before` to be a snapshot taken ahead of the change. Returns success only if the save
// succeeded; after a failed save it returns an error even when taking the change back worked. The
// restore replaces the whole graph, not just the one node or edge.
zb::Status AgentMemory::SaveOrTakeBack(const wa::ContextPtr& ctx, mem::MemoryGraph& graph, const std::string& before,
                                       std::string_view call) {
  zb::Status saved = host_.Save(ctx);
  if (saved) return {};
  // The save checkpointed the changed graph into the card files before the
  // store refused the document: the files are written again from the graph
  // as it was, so that they match the manifest the store still holds.
  if (zb::Status restored = graph.Restore(before); !restored) {
    if (ctx) ctx->Logger()->Error(kLogMemoryTakeBackFailed, {"error", restored.error().Text()});
  } else if (zb::Result<zs::RawJSON> manifest = Checkpoint(zs::RawJSON(ManifestText())); manifest) {
    SetManifest(std::string(manifest->text()));
  } else if (ctx) {
    ctx->Logger()->Error(kLogMemoryTakeBackFailed, {"error", manifest.error().Text()});
  }
  return zb::Fail(ChangeNotSaved(call, saved.error()));
}

// Can be called repeatedly: with memory on, a graph that is already mounted stays untouched; with
// memory off, the graph is dropped, and the stored cards and manifest go only if delete_stored is
// set.
void AgentMemory::Sync(const wa::ContextPtr& ctx, bool enabled, bool delete_stored) {
  if (!enabled) {
    // Held through the deletion too, so no other Sync can mount a graph while its cards are being
    // removed.
    std::unique_lock lock(mu_);
    graph_.reset();
    if (delete_stored) {
      persist::MarkdownPersist store(folder_);
      (void)mem::DeleteDadavaves(store, ManifestText());
      SetManifest({});
    }
    return;
  }
  {
    // The lock ends with this block, before the restore. RestoreFromPersisted and SeedRoleAnchor
    // call GraphRead, which locks mu_ again, and a thread must not lock a shared_mutex it already
    // holds.
    std::unique_lock lock(mu_);
    if (graph_) return;
    graph_ = std::make_shared<mem::MemoryGraph>();
  }
  // A failed restore is logged and the memory stays mounted with whatever the graph then holds.
  if (zb::Status st = RestoreFromPersisted(); !st && ctx) {
    ctx->Logger()->Error(kLogMemoryRestoreFailed, {"error", st.error().Text(), "actorId", session_.Who().actor_id});
  }
  // Comes after the restore, which replaces the graph and would discard an anchor seeded earlier.
  SeedRoleAnchor(ctx);
}

// Stores the role text as a protected ontology node, so decay does not wear it away. Without an
// agent kind, a role key or a role text it does nothing.
void AgentMemory::SeedRoleAnchor(const wa::ContextPtr& ctx) {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!graph || session_.Who().kind.empty()) return;
  std::optional<std::pair<std::string, std::string>> role = host_.RolePrompt(ctx);
  if (!role || role->first.empty() || role->second.empty()) return;
  // The id is fixed by the role's key: "writer" gives "role:writer" with the head "Agent role:
  // writer". Mounting again therefore updates the same node instead of adding another. Protect has
  // to follow the upsert, since it fails for an absent node and the upsert leaves flags and energy
  // alone.
  const std::string id = std::string(kRoleAnchorPrefix) + role->first;
  (void)graph->UpsertNode(id, mem::NodeType::kOntology, role->second, std::string(kRoleHeadPrefix) + role->first,
                          TokensOf(role->second));
  (void)graph->Protect(id, kRoleAnchorEnergy);
}

zb::Result<zs::RawJSON> AgentMemory::Checkpoint(const zs::RawJSON& previous) const {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  // With no graph mounted the previous manifest is handed back, so a save made while memory is off
  // keeps the reference to the stored cards.
  if (!graph) return previous;
  persist::MarkdownPersist store(folder_);
  zb::Result<std::string> manifest = graph->CheckpointDadavaves(store, previous.text());
  if (!manifest) {
    return zb::Fail(zb::Error::Wrap("persistMemorySnapshot: " + manifest.error().Text(), manifest.error()));
  }
  return zs::RawJSON(std::move(*manifest));
}

zb::Status AgentMemory::RestoreFromPersisted() {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  const std::string manifest = ManifestText();
  // An empty manifest means there is nothing to load and counts as success, leaving the graph as
  // it is.
  if (!graph || manifest.empty()) return {};
  persist::MarkdownPersist store(folder_);
  if (zb::Status st = graph->RestoreDadavaves(store, manifest); !st) {
    return zb::Fail(zb::Error::Wrap("restoreMemoryFromPersisted: " + st.error().Text(), st.error()));
  }
  return {};
}

// Does nothing while memory is off; otherwise even zero tokens advance the graph by one tick.
void AgentMemory::TickTokens(std::int64_t tokens) const {
  if (std::shared_ptr<mem::MemoryGraph> graph = GraphRead()) graph->TickTokens(tokens);
}

// Lists whole labels without ids. With no ontology node recalled it returns nullopt, so the prompt
// never carries a bare heading.
std::optional<std::string> AgentMemory::OntologyBlock() const {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!graph) return std::nullopt;
  const mem::Injection in = graph->RecallInjection();
  if (in.Ontology.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const mem::Node& n : in.Ontology) lines.push_back(n.Label);
  return Block(kOntologyBlock.heading, lines);
}

// Shows only the id and a short head per node. The full text can be had through the recall call,
// which accepts such an id as its query.
std::optional<std::string> AgentMemory::ExperienceBlock() const {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!graph) return std::nullopt;
  const mem::Injection in = graph->RecallInjection();
  if (in.Experience.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const mem::Node& n : in.Experience) lines.push_back(fmt::format("- [{}] {}", n.ID, NodeHead(n)));
  return Block(kExperienceBlock.heading, lines);
}

// Gives the id and the whole label. Like the other block methods it runs its own recall, so a
// graph change between two of them shows only in the later block.
std::optional<domain::ContentBlock> AgentMemory::SessionBlock() const {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!graph) return std::nullopt;
  const mem::Injection in = graph->RecallInjection();
  if (in.Session.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const mem::Node& n : in.Session) lines.push_back(fmt::format("- [{}] {}", n.ID, n.Label));
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = Block(kSessionBlock.heading, lines);
  return b;
}

void AgentMemory::TouchProjected() const {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!graph) return;
  // Takes the lists as copies before the first touch, so the stamps and energies changed in the
  // loop do not alter which nodes get touched.
  const mem::Injection in = graph->RecallInjection();
  for (const auto* list : {&in.Ontology, &in.Experience, &in.Session}) {
    for (const mem::Node& n : *list) (void)graph->Touch(n.ID);
  }
}

// Asks a model how the new node relates to known ones and returns without waiting for the answer.
// With no context, graph, target or candidate it quietly does nothing, since the node is complete
// without edges.
void AgentMemory::StartWeave(const wa::ContextPtr& ctx, const mem::Node& node) const {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!ctx || !graph) return;
  auto [target, unit] = host_.WeaveTarget(ctx);
  if (!target) return;
  std::string candidates;
  for (const mem::Node& n : graph->RecallMixed(kWeaveCandidates)) {
    if (n.ID == node.ID) continue;
    candidates += fmt::format("- {} [{}]: {}\n", n.ID, mem::NodeTypeName(n.Type), n.Label);
  }
  if (candidates.empty()) return;
  domain::SendSessionMessageReq req;
  req.System = std::string(agentkit::MechanismPrompt("memory-weave"));
  domain::ChatMessage message;
  message.Role = "user";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text =
      fmt::format("NEW {} [{}]: {}\nCANDIDATES:\n{}", node.ID, mem::NodeTypeName(node.Type), node.Label, candidates);
  message.Content.push_back(std::move(block));
  req.Messages.push_back(std::move(message));
  // The request names a unit only when the host's choice carries a model.
  if (unit && !unit->Model.empty()) req.Unit = *unit;

  // The task may outlive this call, so it captures copies of the context, target, request and ids,
  // and neither `this` nor the node reference.
  const wa::PureContextPtr task_ctx = ctx;
  const std::string new_id = node.ID;
  const std::string actor_id = session_.Who().actor_id;
  panicprobe::SafeGo(ctx, std::string(kMemoryWeaveTask), [task_ctx, target, req, new_id, actor_id] {
    const wa::PlannerPtr planner = task_ctx->Planner();
    if (!planner) return;
    // The model call is bounded on its own: a stopping actor does not cut
    // it short, but nothing it answers is applied once the actor has gone.
    auto [call_ctx, release] = wc::WithTimeout(wc::Background(), kWeaveCallLimit, *task_ctx->Clock());
    zb::Result<zs::Any> reply = planner->Call(call_ctx, target, kCallToolJudge, zs::Any(req)).Await();
    release();
    if (!reply) {
      task_ctx->Logger()->Warn(kLogMemoryWeaveFailed, {"error", reply.error().Text(), "actorId", actor_id});
      return;
    }
    for (const WeaveDecision& d : DecodeWeaveDecisions(compaction::DecodeIntentResult(*reply))) {
      // Other unknown decisions pass through here; the apply handler ignores them.
      if (d.Decision == "skip" || d.TargetNodeID.empty()) continue;
      domain::MemoryWeaveApplyReq apply;
      apply.NewNodeID = new_id;
      apply.Decision = d.Decision;
      apply.TargetNodeID = d.TargetNodeID;
      // The edge is applied by a call to the actor itself, so this task never changes the graph
      // directly. Tying the context to the actor's lifecycle stops the call once the actor is
      // gone. Each call is awaited before the next, so the edges arrive in the order of the reply.
      auto [apply_ctx, done] = wc::WithTimeout(task_ctx->Lifecycle(), kWeaveApplyLimit, *task_ctx->Clock());
      (void)planner->Call(apply_ctx, task_ctx->Self(), kCallMemoryWeaveApply, zs::Any(apply)).Await();
      done();
    }
  });
}

// Builds the handler for a call id, or an empty one for an id that is not a memory call. The
// handlers capture `this`, so the memory must outlive them, and each reads the graph when called,
// so a mount or unmount takes effect without building them again.
wa::Handler AgentMemory::HandlerFor(std::string_view call_id) {
  if (call_id == kCallMemorySave) {
    return [this](wa::ContextPtr ctx, domain::MemorySaveReq req) -> zb::Result<domain::MemorySaveResp> {
      std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
      if (!graph) return zb::Fail(Err(kErrMemorySaveNotMounted));
      const std::string content(zb::TrimSpace(req.Content));
      if (content.empty()) return zb::Fail(Err(kErrMemorySaveContentRequired));
      std::string layer = zb::ToLowerAscii(zb::TrimSpace(req.Layer));
      // A request without a layer is saved to the session layer, the only one this call accepts.
      if (layer.empty()) layer = std::string(mem::NodeTypeName(mem::NodeType::kSession));
      // These two are real layers but are closed to direct saves, so they get a different error
      // from an unknown name.
      if (layer == mem::NodeTypeName(mem::NodeType::kExperience) ||
          layer == mem::NodeTypeName(mem::NodeType::kOntology)) {
        return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrMemorySaveLayerNotSession), zb::Quote(layer))));
      }
      if (layer != mem::NodeTypeName(mem::NodeType::kSession)) {
        return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrMemorySaveUnknownLayer), zb::Quote(req.Layer))));
      }
      const std::size_t runes = RuneCount(content);
      if (runes > kMemorySaveMaxRunes) {
        return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrMemorySaveTooLong), kMemorySaveMaxRunes, runes)));
      }
      // Taken before the node is added, because a refused save restores exactly this state.
      zb::Result<std::string> before = graph->Snapshot();
      if (!before) return zb::Fail(before.error());
      // The empty id makes the graph choose a random one.
      std::optional<mem::Node> node = graph->AddNode({}, mem::NodeType::kSession, content, {}, TokensOf(content));
      if (!node) return zb::Fail(Err(kErrMemorySaveCreate));
      if (zb::Status saved = SaveOrTakeBack(ctx, *graph, *before, kPrefixMemorySave); !saved) {
        return zb::Fail(saved.error());
      }
      // Starts only once the save has succeeded, so no model call is spent on a node that was
      // taken back.
      StartWeave(ctx, *node);
      host_.RefreshPrompt(ctx);
      domain::MemorySaveResp resp;
      resp.Node = ConvertNode(*node);
      return resp;
    };
  }
  if (call_id == kCallMemoryRecall) {
    // Searches in one of three ways. A query equal to a live node's id returns that node and its
    // direct neighbours; any other query is matched as text inside labels; an empty query returns
    // the best nodes of the given layer or of all layers.
    return [this](wa::PureContextPtr, domain::MemoryRecallReq req) -> zb::Result<domain::MemoryRecallResp> {
      std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
      if (!graph) return zb::Fail(Err(kErrMemoryRecallNotMounted));
      std::optional<mem::NodeType> layer;
      if (!req.Layer.empty()) {
        layer = LayerOf(zb::ToLowerAscii(req.Layer));
        if (!layer) {
          return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrMemoryRecallUnknownLayer), zb::Quote(req.Layer))));
        }
      }
      const std::string query(zb::TrimSpace(req.Query));
      std::vector<mem::Node> found;
      // Tried before the text search, and a missing or marked id falls through to it. The layer
      // filter applies to the neighbours but not to the node asked for, and the limit is not used
      // on this path.
      if (std::optional<mem::Node> exact = query.empty() ? std::nullopt : graph->RecallByID(query)) {
        found.push_back(*exact);
        // Starts with the node itself, so it cannot be listed a second time as its own neighbour.
        std::set<std::string> seen{exact->ID};
        for (mem::Node& n : graph->RecallOneHop(exact->ID).Nodes) {
          if (layer && n.Type != *layer) continue;
          if (seen.insert(n.ID).second) found.push_back(std::move(n));
        }
      } else {
        const std::int64_t limit = req.Limit < 1 ? kDefaultRecallLimit : req.Limit;
        if (!query.empty()) {
          const std::string needle = zb::ToLowerAscii(query);
          // Read once, so every node is scored against the same tick.
          const std::int64_t now = graph->CurrentTick();
          const double k = graph->TickDecayK();
          std::vector<std::pair<double, mem::Node>> scored;
          for (mem::Node& n : graph->Nodes()) {
            if (layer && n.Type != *layer) continue;
            if (zb::ToLowerAscii(n.Label).find(needle) == std::string::npos) continue;
            // Another call may touch a node after the tick was read, which would make the
            // difference negative; the clamp keeps the divisor at 1 or more.
            const double age = static_cast<double>(std::max<std::int64_t>(0, now - n.LastAccessTick));
            // Older access lowers the score: energy 60, last used 20 ticks ago with k = 0.05,
            // gives 60 / (1 + 20 * 0.05) = 30. The score is computed before the node is moved,
            // because both arguments are evaluated before the pair is built.
            scored.emplace_back(n.Energy / (1 + age * k), std::move(n));
          }
          // Equal scores are ordered by id, so the same graph gives the same list each time.
          std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return a.second.ID < b.second.ID;
          });
          for (auto& [score, n] : scored) {
            if (static_cast<std::int64_t>(found.size()) >= limit) break;
            found.push_back(std::move(n));
          }
        } else if (layer) {
          // Here the graph's own recall budget applies as well, so a larger limit does not widen
          // the result beyond it; the text search above is bounded by the limit alone.
          found = graph->Recall(*layer, limit);
        } else {
          found = graph->RecallMixed(limit);
        }
      }
      domain::MemoryRecallResp resp;
      for (const mem::Node& n : found) {
        // Converted from the copy, so the reply shows the energy and access stamps from before
        // this recall. The touch then refreshes the node and may drain its antagonists.
        resp.Nodes.push_back(ConvertNode(n));
        (void)graph->Touch(n.ID);
      }
      return resp;
    };
  }
  if (call_id == kCallMemoryDream) return DreamHandler();
  if (call_id == kCallMemoryForget) return ForgetHandler();
  if (call_id == kCallMemoryWeaveApply) {
    // Adds one edge proposed by the background task. A request that no longer fits, such as a
    // forgotten new node, an unknown decision or an edge the graph refuses, ends as success with
    // nothing changed or saved.
    return [this](wa::ContextPtr ctx, domain::MemoryWeaveApplyReq req) -> zb::Status {
      std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
      if (!graph || !graph->RecallByID(req.NewNodeID) || req.TargetNodeID.empty()) return {};
      const std::string decision = zb::ToLowerAscii(req.Decision);
      std::optional<mem::EdgeType> type;
      for (mem::EdgeType t : {mem::EdgeType::kPeer, mem::EdgeType::kCross, mem::EdgeType::kAntagonist}) {
        if (mem::EdgeTypeName(t) == decision) type = t;
      }
      if (!type) return {};
      // A snapshot is needed rather than a plain edge removal, because adding a peer edge can also
      // move energy from antagonists.
      zb::Result<std::string> before = graph->Snapshot();
      if (!before) return zb::Fail(before.error());
      // The graph checks the layers here: a new session node can get a peer edge to another
      // session node, but a cross edge to it is refused.
      if (!graph->AddEdge(req.NewNodeID, req.TargetNodeID, *type)) return {};
      if (zb::Status saved = SaveOrTakeBack(ctx, *graph, *before, kPrefixMemoryWeaveApply); !saved) {
        return zb::Fail(saved.error());
      }
      host_.RefreshPrompt(ctx);
      return {};
    };
  }
  if (call_id == kCallMemorySnapshot) {
    return [this](wa::PureContextPtr, domain::MemorySnapshotReq) -> zb::Result<domain::MemorySnapshotResp> {
      domain::MemorySnapshotResp resp;
      std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
      // An unmounted memory answers with an empty reply instead of an error, unlike save, recall
      // and forget.
      if (!graph) return resp;
      resp.Mounted = true;
      resp.SleepDue = graph->IsSleepDue();
      for (const mem::Node& n : graph->Nodes()) resp.Nodes.push_back(ConvertNode(n));
      std::vector<mem::Edge> edges = graph->Edges();
      // The graph keeps edges in insertion order; sorting makes the reply independent of it.
      std::sort(edges.begin(), edges.end(), [](const mem::Edge& a, const mem::Edge& b) {
        return std::tie(a.From, a.To, a.Type) < std::tie(b.From, b.To, b.Type);
      });
      for (const mem::Edge& e : edges) {
        domain::MemoryEdge out;
        out.From = e.From;
        out.To = e.To;
        out.Type = std::string(mem::EdgeTypeName(e.Type));
        resp.Edges.push_back(std::move(out));
      }
      return resp;
    };
  }
  return {};
}

// Removes a node at once, marked or not, without waiting for decay or sleep. It undoes a refused
// save with the taken node and its edges, so it needs no snapshot of the whole graph.
wa::Handler AgentMemory::ForgetHandler() {
  return [this](wa::ContextPtr ctx, domain::MemoryForgetReq req) -> zb::Result<domain::MemoryForgetResp> {
    std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
    if (!graph) return zb::Fail(Err(kErrMemoryForgetNotMounted));
    const std::string id(zb::TrimSpace(req.NodeID));
    if (id.empty()) return zb::Fail(Err(kErrMemoryForgetNodeRequired));
    std::optional<mem::TakenNode> taken = graph->TakeNode(id);
    if (!taken) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtMemoryForgetNoNode), zb::Quote(id))));
    if (zb::Status saved = host_.Save(ctx); !saved) {
      // The store still holds the node: so does the graph.
      (void)graph->PutBack(std::move(*taken));
      return zb::Fail(ChangeNotSaved(kPrefixMemoryForget, saved.error()));
    }
    host_.RefreshPrompt(ctx);
    domain::MemoryForgetResp resp;
    // `taken` is moved from only on the failure path, which has already returned, so its node and
    // edges can still be read here.
    resp.Node = ConvertNode(taken->node);
    for (const mem::Edge& e : taken->edges) {
      resp.Edges.push_back(domain::MemoryEdge{e.From, e.To, std::string(mem::EdgeTypeName(e.Type))});
    }
    return resp;
  };
}

// Resolves the agent kind's role prompt through the workspace service and returns the kind with
// the text. Any missing piece gives nullopt, including an empty text, so a caller never gets a
// pair without content.
std::optional<std::pair<std::string, std::string>> MemoryRolePrompt(const wa::PureContextPtr& ctx,
                                                                    const domain::AgentKindConfig& config,
                                                                    const wa::ClockPtr& clock) {
  const domain::PromptRef& role = config.RolePromptRef;
  if (!ctx || config.Kind.empty() || role.Key.empty() || !ctx->Planner()) return std::nullopt;
  wa::RefPtr workspace = ctx->LookupService(components::kWorkspaceService);
  if (!workspace) return std::nullopt;
  std::optional<domain::ComponentPromptContribution> card =
      context::ResolveWorkspacePrompt(ctx, workspace, context::PromptComponentID(role.Kind, role.Key), clock);
  if (!card || card->Text.empty()) return std::nullopt;
  return std::pair{config.Kind, card->Text};
}

// Prefers the stored head, then the label's first line at whatever length, and only shortens a
// label without line breaks. With 60 code points such a label stays whole; with 61 it becomes its
// first 60 followed by three dots.
std::string NodeHead(const mem::Node& node) {
  if (!node.Head.empty()) return node.Head;
  const std::string_view label = node.Label;
  if (const std::size_t nl = label.find('\n'); nl != std::string_view::npos) return std::string(label.substr(0, nl));
  if (RuneCount(label) <= kHeadRunes) return std::string(label);
  return std::string(RunePrefix(label, kHeadRunes)) + "...";
}

// Recognises a memory block by its opening heading and returns its id and label, or two empty
// strings for other text. This works because Block puts the heading first and no heading is a
// prefix of another.
std::pair<std::string, std::string> MemorySegmentKind(std::string_view text) {
  for (const BlockKind& k : {kOntologyBlock, kExperienceBlock, kSessionBlock}) {
    if (text.starts_with(k.heading)) return {std::string(k.id), std::string(k.label)};
  }
  return {};
}

}  // namespace quillnest::agent
