// The agent's prompt context: project root, environment, hot context,
// instructions, the next request's prompt and the prompt views.
#include "pkg/actor/agent/context/prompt_context.h"

#include <map>
#include <set>

#include "pkg/panicprobe/safe_go.h"

namespace quillnest::agent::context {

namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kCoordinatorKind = "coordinator";
constexpr std::string_view kRoleAnonymous = "anonymous";
constexpr std::string_view kPolicyFiltered = "policy_filtered";

// A host may leave its clock unset; it then runs on the real one.
wa::ClockPtr ClockOf(const PromptHost& host) { return host.clock ? host.clock : wa::RealClock(); }

// The port that gives nothing, for a host without one.
class NoPort final : public PromptPort {};

PromptPort& PortOf(const PromptHost& host) {
  static NoPort none;
  return host.port ? *host.port : none;
}

domain::AgentComponentSnapshot SnapshotOf(const wa::PureContextPtr& ctx, const PromptHost& host) {
  return PortOf(host).Snapshot(ctx);
}

}  // namespace

// ---- PromptCaches ----

std::shared_ptr<const domain::CompiledInstructions> PromptCaches::Instructions() const {
  std::lock_guard lock(mu_);
  // Hands out a shared pointer to a const value: a reader keeps its copy alive even if the cache
  // is cleared or replaced right after.
  return instructions_;
}

void PromptCaches::SetInstructions(domain::CompiledInstructions instructions) {
  // Allocated before the lock is taken, so the lock covers only the pointer swap.
  auto held = std::make_shared<const domain::CompiledInstructions>(std::move(instructions));
  std::lock_guard lock(mu_);
  instructions_ = std::move(held);
}

void PromptCaches::ClearInstructions() {
  std::lock_guard lock(mu_);
  instructions_.reset();
}

// None means not resolved yet, while an empty string means resolved to a project without roots.
// ResolveProjectRoot relies on the difference.
std::optional<std::string> PromptCaches::ProjectRoot() const {
  std::lock_guard lock(mu_);
  return project_root_;
}

void PromptCaches::SetProjectRoot(std::string root) {
  std::lock_guard lock(mu_);
  project_root_ = std::move(root);
}

void PromptCaches::ClearProjectRoot() {
  std::lock_guard lock(mu_);
  project_root_.reset();
}

// Copies the stored inputs and fills in the messages the indices point at, so the source can be
// read any number of times. Each index also becomes the message's step_index. Indices are not
// checked here and must lie within `cache`.
PromptViewInputs PromptViewSource::Inputs() const {
  PromptViewInputs in = inputs;
  auto take = [&](const std::vector<std::int32_t>& indices, std::vector<IndexedMessage>& out) {
    out.reserve(out.size() + indices.size());
    for (const std::int32_t i : indices) out.push_back(IndexedMessage{cache[static_cast<std::size_t>(i)], i});
  };
  take(messages, in.messages);
  take(messages_in_view, in.messages_in_view);
  return in;
}

// A published source wins over a finished view. The pointers are copied under the lock and the
// view is built after it, so rendering does not hold up other users of the caches. Before anything
// is published the result is an empty artifact.
domain::PromptArtifact PromptCaches::Artifact() const {
  std::shared_ptr<const domain::PromptArtifact> held;
  std::shared_ptr<const PromptViewSource> source;
  {
    std::lock_guard lock(mu_);
    held = artifact_;
    source = source_;
  }
  if (source) return BuildPromptArtifact(source->Inputs());
  return held ? *held : domain::PromptArtifact{};
}

domain::PromptArtifact PromptCaches::Compiled() const {
  std::shared_ptr<const domain::PromptArtifact> held;
  std::shared_ptr<const PromptViewSource> source;
  {
    std::lock_guard lock(mu_);
    held = compiled_;
    source = source_;
  }
  if (source) return BuildCompiledPrompt(source->Inputs());
  return held ? *held : domain::PromptArtifact{};
}

void PromptCaches::PublishSource(std::shared_ptr<const PromptViewSource> source) {
  std::shared_ptr<const PromptViewSource> old;
  std::shared_ptr<const domain::PromptArtifact> old_artifact, old_compiled;
  {
    std::lock_guard lock(mu_);
    // A new source drops both finished views, since from now on the views are rendered from it.
    old = std::exchange(source_, std::move(source));
    old_artifact = std::exchange(artifact_, nullptr);
    old_compiled = std::exchange(compiled_, nullptr);
  }
  // What was held is let go outside the lock.
}

void PromptCaches::RemapSource(const session::SharedList<domain::Step>::ChunkMap& map) {
  if (map.empty()) return;
  std::shared_ptr<const PromptViewSource> old;  // freed once the lock is let go
  std::lock_guard lock(mu_);
  if (!source_) return;
  // A reader may still be rendering from the published source, so a copy is changed and swapped
  // in. This happens under the lock, so a source published meanwhile cannot be overwritten by a
  // remapped older one.
  auto source = std::make_shared<PromptViewSource>(*source_);
  source->cache = source_->cache.Remapped(map);
  old = std::exchange(source_, std::move(source));
}

void PromptCaches::PublishViews(domain::PromptArtifact artifact, domain::PromptArtifact compiled) {
  auto a = std::make_shared<const domain::PromptArtifact>(std::move(artifact));
  auto c = std::make_shared<const domain::PromptArtifact>(std::move(compiled));
  {
    std::lock_guard lock(mu_);
    artifact_ = std::move(a);
    // The source must go, or Artifact() and Compiled() would keep rendering from it and ignore the
    // views published here.
    source_.reset();
  }
  std::lock_guard lock(mu_);
  compiled_ = std::move(c);
}

// Admits one refresh at a time. True makes the caller the runner, which must then call EndRefresh
// until that returns false. Requests during a run only set a flag: three of them lead to one more
// round, not three.
bool PromptCaches::BeginRefresh() {
  std::lock_guard lock(mu_);
  if (refresh_closed_) return false;
  if (refresh_running_) {
    refresh_again_ = true;
    return false;
  }
  refresh_running_ = true;
  refresh_again_ = false;
  // Each run gets its own signal, as that of the previous run has already been notified.
  refresh_idle_ = wendrel::concurrency::Signal();
  return true;
}

// True means another round is due and the run goes on; false means it is over. After CloseRefresh
// a waiting request is dropped, so the run ends with its current round.
bool PromptCaches::EndRefresh() {
  wendrel::concurrency::Signal idle;
  {
    std::lock_guard lock(mu_);
    if (refresh_again_ && !refresh_closed_) {
      refresh_again_ = false;
      return true;
    }
    refresh_running_ = false;
    idle = refresh_idle_;
  }
  idle.Notify();
  return false;
}

// Waits without the lock: EndRefresh needs it to finish the run, and holding it here would block
// both for good.
void PromptCaches::WaitRefreshIdle() const {
  wendrel::concurrency::Signal idle;
  {
    std::lock_guard lock(mu_);
    if (!refresh_running_) return;
    idle = refresh_idle_;
  }
  idle.Wait();
}

// The flag is set before the wait, so no run can start in between. The refresh task itself must
// not call this, as it would wait for its own end.
void PromptCaches::CloseRefresh() {
  {
    std::lock_guard lock(mu_);
    refresh_closed_ = true;
  }
  WaitRefreshIdle();
}

// ---- Project and environment ----

std::string ResolveProjectRoot(const wa::PureContextPtr& ctx, const PromptHost& host) {
  if (std::optional<std::string> cached = host.caches->ProjectRoot()) return *cached;
  std::optional<std::vector<domain::ProjectInfoRoot>> roots = FetchProjectRoots(ctx, ClockOf(host));
  // A failed read is not cached, so the next call asks again. A successful read without roots is
  // cached as an empty string and not repeated.
  if (!roots) return {};
  std::string root = roots->empty() ? std::string() : roots->front().Path;
  host.caches->SetProjectRoot(root);
  return root;
}

std::string ResolveStaticEnvironment(const wa::PureContextPtr& ctx, const PromptHost& host) {
  const wa::ClockPtr clock = ClockOf(host);
  const domain::AgentKindConfig kind = PortOf(host).KindConfig(ctx);
  std::string env = EnvironmentPart(kind.EnvironmentContext, LocalDate(clock->Now().UnixSeconds()));
  std::string roots_part;
  std::optional<std::pair<std::string, std::string>> guide;
  if (ctx->Parent() && ctx->Planner()) {
    // Roots and guide are read independently: when the roots cannot be had, the guide is still
    // fetched. The calls run one after the other, so their waits add up.
    if (std::optional<std::vector<domain::ProjectInfoRoot>> roots = FetchProjectRoots(ctx, clock)) {
      roots_part = RootsPart(*roots, PortOf(host).Worktree());
    }
    guide = FetchProjectGuideFile(ctx, clock);
  }
  return ComposeStaticEnvironment(std::move(env), std::move(roots_part), guide);
}

std::vector<domain::ContentBlock> ResolveHotContext(const wa::PureContextPtr& ctx, const PromptHost& host) {
  std::vector<domain::ContentBlock> blocks = PortOf(host).WorkBlocks(ctx);
  const std::vector<domain::CardRef> refs = PortOf(host).CardRefs();
  const wa::ClockPtr clock = ClockOf(host);
  // The agent list is passed as a function so that the workspace is called only if the block needs
  // it. The block goes after the work blocks.
  if (std::optional<domain::ContentBlock> block =
          BuildConversableBlock(refs, [&] { return ListWorkspaceAgents(ctx, clock); })) {
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::vector<domain::ContentBlock> ResolveFullHotContext(const wa::PureContextPtr& ctx, const PromptHost& host) {
  // Checked before the live blocks are resolved, which spares a child with a frozen context the
  // workspace call.
  if (!host.frozen_hot.empty()) return host.frozen_hot;
  return FullHotContext({}, ResolveHotContext(ctx, host), PortOf(host).MemorySession());
}

// ---- Instructions ----

TurnSynthSources::TurnSynthSources(const wa::PureContextPtr& ctx, const PromptHost& host,
                                   const domain::AgentComponentSnapshot& snapshot)
    : ctx_(ctx), host_(host), snapshot_(snapshot) {
  planner = ctx->Planner() != nullptr;
}

std::string TurnSynthSources::ToolGuidance() const { return PortOf(host_).ToolGuidance(snapshot_); }
std::string TurnSynthSources::SkillManifest() const { return PortOf(host_).SkillManifest(ctx_); }
std::string TurnSynthSources::ComponentStatus() const { return PortOf(host_).ComponentStatus(ctx_, snapshot_); }
// Unlike the other three this may call out, since the static environment reads the parent
// project's roots and guide.
std::string TurnSynthSources::Environment() const { return ResolveStaticEnvironment(ctx_, host_); }

domain::CompiledInstructions CompileTurnInstructions(const wa::PureContextPtr& ctx, const PromptHost& host,
                                                     const domain::AgentComponentSnapshot& snapshot) {
  const std::vector<domain::DadaVave> synth = TurnSynthCards(TurnSynthSources(ctx, host, snapshot));
  std::shared_ptr<const agentkit::cardcompiler::CardStore> store = PortOf(host).ProjectCards(ctx);
  const agentkit::cardcompiler::CompileResult compiled =
      CompileTurnCardContextWithStoreAndFilters(store, {}, {}, nullptr, snapshot, synth, {{}});
  return SplitInstructions(compiled);
}

domain::CompiledInstructions ResolveInstructions(const wa::PureContextPtr& ctx, const PromptHost& host) {
  const wendrel::id::Identity caller = ctx->Identity();
  // Only a coordinator with a named, non-anonymous caller gets guidance of its own. Such a result
  // is neither read from the cache nor stored in it, or one caller's guidance would reach another.
  const bool caller_specific =
      host.kind == kCoordinatorKind && !caller.Subject.empty() && caller.Role.Text() != kRoleAnonymous;
  if (!caller_specific) {
    if (std::shared_ptr<const domain::CompiledInstructions> cached = host.caches->Instructions()) return *cached;
  }
  const domain::AgentKindConfig kind = PortOf(host).KindConfig(ctx);
  // The empty result is not cached, so the instructions are compiled once the kind configuration
  // is there.
  if (kind.Kind.empty()) return {};
  domain::CompiledInstructions out = CompileTurnInstructions(ctx, host, SnapshotOf(ctx, host));
  if (caller_specific) {
    std::optional<std::string> guidance = PortOf(host).GuidanceFor(caller.Subject);
    if (guidance && !guidance->empty()) out.Base.push_back(std::move(*guidance));
    return out;
  }
  host.caches->SetInstructions(out);
  return out;
}

// ---- The turn, the next request and the views ----

TurnTold TellTurn(const wa::PureContextPtr& ctx, const PromptHost& host, const std::vector<domain::ToolSpec>& tools) {
  // Compiles its own instructions from the tools given and neither reads nor fills the instruction
  // cache. The project root does go through its cache.
  TurnTold told;
  told.hot = ResolveFullHotContext(ctx, host);
  const domain::AgentComponentSnapshot snapshot = SnapshotOf(ctx, host);
  const std::vector<domain::DadaVave> synth = TurnSynthCards(TurnSynthSources(ctx, host, snapshot));
  std::shared_ptr<const agentkit::cardcompiler::CardStore> store = PortOf(host).ProjectCards(ctx);
  std::set<std::string, std::less<>> offered;
  // A tool without a callable id is entered by its name, so the set holds one key for each
  // distinct tool offered.
  for (const domain::ToolSpec& t : tools) offered.insert(t.CallableID.empty() ? t.Name : t.CallableID);
  std::map<std::string, std::string, std::less<>> notes;
  for (const domain::ComponentToolContribution& t : snapshot.Tools) {
    // Notes which component tools the turn does not offer: with a and b in the snapshot and only a
    // in `tools`, the notes hold b as "policy_filtered".
    if (!t.CallableID.empty() && !offered.contains(t.CallableID)) notes[t.CallableID] = std::string(kPolicyFiltered);
  }
  agentkit::cardcompiler::CompileResult compiled =
      CompileTurnCardContextWithStoreAndFilters(store, tools, {}, &notes, snapshot, synth);
  told.instructions = SplitInstructions(compiled);
  if (std::optional<std::string> base = PortOf(host).MemoryOntology())
    told.instructions.Base.push_back(std::move(*base));
  if (std::optional<std::string> heads = PortOf(host).MemoryExperience()) {
    told.instructions.Resolved.push_back(std::move(*heads));
  }
  // The tools are moved out only after SplitInstructions has read the compile result.
  told.tools = std::move(compiled.Tools);
  told.project_root = ResolveProjectRoot(ctx, host);
  return told;
}

NextPrompt AssembleNextPrompt(const wa::PureContextPtr& ctx, const PromptHost& host) {
  const domain::CompiledInstructions instructions = ResolveInstructions(ctx, host);
  const std::vector<domain::ContentBlock> hot = ResolveFullHotContext(ctx, host);
  NextPrompt out;
  std::tie(out.system, out.system_blocks) = AssembleSystemPrompt(&instructions, hot);
  // Without a session the prompt has the system part and no messages. The view is a local copy, so
  // its messages can be moved out.
  if (std::optional<SessionView> view = PortOf(host).Session()) {
    for (IndexedMessage& m : view->messages_in_view) out.messages.push_back(std::move(m.message));
  }
  return out;
}

namespace {

// The views' inputs. Given `refs` and a host with session_refs, the
// messages are left out of the inputs and put into `refs` as references
// into the session's message list instead.
PromptViewInputs GatherViewInputs(const wa::PureContextPtr& ctx, const PromptHost& host, bool with_tools,
                                  PromptViewSource* refs = nullptr) {
  PromptViewInputs in;
  in.instructions = ResolveInstructions(ctx, host);
  in.memory_ontology = PortOf(host).MemoryOntology();
  in.memory_experience = PortOf(host).MemoryExperience();
  in.hot = ResolveFullHotContext(ctx, host);
  // References are asked for only when the caller has a place for them. Otherwise, or when the
  // port gives none, the messages come from Session() as values.
  std::optional<SessionMessageRefs> by_ref = refs != nullptr ? PortOf(host).SessionRefs() : std::nullopt;
  if (by_ref) {
    SessionMessageRefs& s = *by_ref;
    // `in.messages` and `in.messages_in_view` stay empty on this path; PromptViewSource::Inputs
    // fills them from these indices when a view is read.
    refs->cache = std::move(s.cache);
    refs->messages = std::move(s.messages);
    refs->messages_in_view = std::move(s.messages_in_view);
    in.summaries = std::move(s.summaries);
    in.unit = std::move(s.unit);
    in.budget = std::move(s.budget);
  } else if (std::optional<SessionView> view = PortOf(host).Session()) {
    SessionView& s = *view;
    in.messages = std::move(s.messages);
    in.messages_in_view = std::move(s.messages_in_view);
    in.summaries = std::move(s.summaries);
    in.unit = std::move(s.unit);
    in.budget = std::move(s.budget);
  }
  // Only the artifact lists tools, so the compiled view alone does not ask the port for them.
  if (with_tools) in.tools = PortOf(host).Tools(ctx);
  in.child = host.child;
  return in;
}

}  // namespace

// Builds the view anew and does not touch the published ones; only the instructions may come from
// the cache.
domain::PromptArtifact BuildPromptArtifactStateful(const wa::PureContextPtr& ctx, const PromptHost& host) {
  return BuildPromptArtifact(GatherViewInputs(ctx, host, true));
}

domain::PromptArtifact BuildCompiledPromptStateful(const wa::PureContextPtr& ctx, const PromptHost& host) {
  return BuildCompiledPrompt(GatherViewInputs(ctx, host, false));
}

void RefreshPromptCaches(const wa::PureContextPtr& ctx, const PromptHost& host) {
  // One gathering for both: the hot context and the instructions call out.
  // The views are rendered from it when read.
  auto source = std::make_shared<PromptViewSource>();
  // The call fills `source` in two ways: message references through the pointer, the rest through
  // the returned value. It must be complete before publishing, because readers then share it as
  // const.
  source->inputs = GatherViewInputs(ctx, host, true, source.get());
  host.caches->PublishSource(std::move(source));
}

void RefreshPromptCachesAsync(const wa::PureContextPtr& ctx, PromptCaches& caches,
                              std::function<PromptHost()> make_host) {
  // False means that a running refresh will do another round or that refreshing is closed; in both
  // cases no task is needed.
  if (!caches.BeginRefresh()) return;
  // The task holds `caches` by reference, so they must outlive it; CloseRefresh waits for the run
  // to end.
  panicprobe::SafeGo(ctx, std::string(kPromptRefreshTask), [ctx, &caches, make_host = std::move(make_host)] {
    // The round ends even when a build fails, so that the next request
    // starts a task again.
    struct EndGuard {
      PromptCaches& caches;
      bool done = false;
      ~EndGuard() {
        if (!done) {
          // A waiting request makes EndRefresh return true, so it is called until it gives false.
          // Otherwise the run would stay marked as running, and WaitRefreshIdle would not return.
          while (caches.EndRefresh()) {}
        }
      }
    } guard{caches};
    do {
      // The host is made anew for each round, so a repeated round works with the state of that
      // moment.
      RefreshPromptCaches(ctx, make_host());
    } while (caches.EndRefresh());
    // EndRefresh has already ended this run. Without the flag the guard would call it again and
    // could end a run another task has begun since.
    guard.done = true;
  });
}

}  // namespace quillnest::agent::context
