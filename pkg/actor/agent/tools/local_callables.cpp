// The agent's fallback callable descriptions and the rules by which they
// complete a registry.
#include "pkg/actor/agent/tools/local_callables.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "zarvo/base/no_destructor.h"

#include "pkg/actor/agent/tools/tool_batches.h"

namespace quillnest::agent::tools {

namespace {

// Constant tables of callable descriptions are merged into a registry, with a different rule for
// each group: interaction and worktree calls only fill gaps, the plan call is described anew when
// its title parameter is missing, and component calls also complete entries that were registered
// bare. Build and ParamsOf turn a table row into a registry value. The merges change the map they
// are given and take no lock, so their caller must have that map to itself. CompletedCallables
// serves shared, immutable maps instead: it copies the base, runs the merges on the copy and keeps
// the latest result in a single slot guarded by a mutex.
struct Param {
  std::string_view name, type, description;
  // A row that leaves this out describes an optional parameter, so a required one has to say true.
  bool required = false;
};

// Rows are filled by position, so a new field belongs at the end, with a default. The parameter
// list refers to an array that lives as long as the table's own row; an Entry copied out of a
// temporary would be left pointing at a dead array.
struct Entry {
  // The name serves twice, as the registry key and as the Name of the built value.
  std::string_view name, description;
  std::initializer_list<Param> params;
  // May be empty, as it is for the interaction calls and the plan call; Build then writes an empty
  // EffectKind.
  std::string_view effect;
  // Empty here means "not stated": when a bare component entry is filled, an empty kind or
  // permission leaves the registered value alone.
  std::string_view kind = {};
  std::string_view permission = {};
  // Used only when an entry is built from scratch. A row that names a service without a kind or
  // permission must still pass {} for those two, as the mcp rows do.
  std::string_view service = {};
};

constexpr std::string_view kUnary = "unary";
constexpr std::string_view kPublic = "public";
// Compared exactly, case included, with the parameter names of a registered plan call. It must
// stay equal to the first parameter name in kPlanSubmit, or a plan call built from that row would
// be rewritten at every completion.
constexpr std::string_view kTitleParam = "Title";

// The two accepted values are stated in this text alone: the parameter's type is plain "string",
// so the registry entry itself does not restrict them.
constexpr std::string_view kTurnAssessDecision =
    "Required. Use \"complete_candidate\" when the goal may be complete, or \"ready_for_review\" when the work is "
    "done and awaits external review. Do not call this while the goal still needs work: the turn ends and the "
    "system continues automatically. An agent with a parent reviewer whose goal is bound to a task card must use "
    "\"ready_for_review\"; an agent without a parent agent completes directly with \"complete_candidate\" "
    "(\"ready_for_review\" is rejected there, since no reviewer exists to resume it).";
constexpr std::string_view kTurnAssessEvidence =
    "Evidence for the assessment. On \"ready_for_review\" it is stamped onto the bound task card's "
    "data.review_evidence for the reviewer: list the file paths you touched and the test commands you ran.";
// The row marks this parameter as optional; that a card may demand outputs is conveyed by the text
// only.
constexpr std::string_view kTurnAssessOutputs =
    "Typed JSON produced when declaring \"ready_for_review\". Each key must satisfy the bound task card's "
    "data.outputs contract, which is validated on the review path before approval. Omit it when the card declares "
    "no outputs contract.";

// Group A: added when absent, never changed. Their effect classes are the
// ones of the agent's call table.
const Entry kInteraction[] = {
    {"goal_submit",
     "Submit an interpretation of the active goal for user confirmation.",
     {{"InterpretedGoal", "string", "The target end-state and acceptance criteria, not implementation steps.", true}},
     ""},
    {"goal_card_submit",
     "Submit an existing task-card binding for user confirmation. On approval the current agent claims that card and "
     "starts executing its card body as a bound goal.",
     {{"CardId", "string", "Exact ID of the existing matching task card.", true},
      {"InterpretedGoal", "string", "Optional refined interpretation of the task card."}},
     ""},
    {"turn_assess",
     "Record a self-assessment of the current turn.",
     {{"Decision", "string", kTurnAssessDecision, true},
      {"Reason", "string", "Reason for the assessment."},
      {"Evidence", "string[]", kTurnAssessEvidence},
      {"Outputs", "object", kTurnAssessOutputs}},
     ""},
    {"memory_save",
     "Save a short memory note to the session layer.",
     {{"Content", "string", "The memory content to persist.", true},
      {"Layer", "string", "Memory layer; defaults to session. Only session is allowed for direct saves."}},
     ""},
    {"memory_recall",
     "Recall memory nodes by exact ID, content substring, or layer.",
     {{"Query", "string", "Node ID for exact recall, or content substring to search."},
      {"Layer", "string", "Filter by layer (session, experience, ontology)."},
      {"Limit", "int", "Maximum number of nodes to return."}},
     ""},
    {"memory_dream", "Trigger a memory consolidation cycle (merge, promote, connect). Runs asynchronously.", {}, ""},
};

// Group B.
const Entry kPlanSubmit = {
    "plan_submit",
    "Submit an implementation plan with required Title and Body. Always include a non-empty Title and the complete "
    "markdown Body.",
    {{"Title", "string", "Short title used for the plan card and identifier.", true},
     {"Body", "string", "Complete markdown plan body.", true},
     {"Tasks", "PlanTaskRef[]", "Optional plan tasks created after approval."},
     {"Policy", "PlanPolicy", "Optional plan approval policy."}},
    ""};

// Differs from the preview text below by one verb. The accepted address forms are also repeated in
// the descriptions of both openers, so a change to them touches four places.
constexpr std::string_view kUrlOpenDescription =
    "The URL or local file path to open: http(s):// and file:// URLs, or a path relative to the project root.";
constexpr std::string_view kUrlPreviewDescription =
    "The URL or local file path to preview: http(s):// and file:// URLs, or a path relative to the project root.";

// Group C: added when absent, filled when registered bare.
const Entry kComponents[] = {
    {"component_list",
     "List all component cards currently mounted on this agent, including their enabled state, scope, and kind.",
     {},
     kEffectNone},
    {"component_snapshot",
     "Get the fully resolved component snapshot: mounted cards plus the prompts and tools they contribute after "
     "dependency resolution and deduplication.",
     {},
     kEffectNone},
    {"project.component_list",
     "List every component descriptor in the project catalogue: built-in cards, cards persisted in the project and "
     "cards of external providers. Each entry gives its ref (cardId, kind), title, icon, the tools it contributes "
     "and its declared dependencies; ShadowedById is non-empty when a persisted card overrides an external or "
     "built-in card of the same id. Use it to discover what can be mounted.",
     {},
     kEffectNone,
     kUnary,
     kPublic},
    {"appmanager.component_list",
     "List every virtual app-bundle component that the running app registry projects, each with its cardId, title, "
     "icon, declared tools and dependencies. Use it to discover which bundles each loaded app exposes for mounting. "
     "Read-only.",
     {},
     kEffectNone,
     kUnary,
     kPublic,
     "appmanager"},
    {"mcp.list_servers",
     "List every configured MCP server with its id, name, transport, enabled flag and live status (connected, "
     "toolCount, error). This is a safe view: it shows the key names of environment variables and headers but never "
     "their values. Each server can be mounted on this agent as the bundle card \"mcp:\" + server id.",
     {},
     kEffectNone,
     {},
     {},
     "mcp"},
    {"component_mount",
     "Mount a component card (bundle, skill, prompt, mode) on this agent by cardId. Declared dependencies are "
     "auto-mounted transitively.",
     {{"CardId", "string", "Full card ID, e.g. builtin:bundle:file-tools.", true},
      {"Enabled", "bool", "Whether the mount is enabled (default true)."},
      {"Order", "int", "Mount order for sorting."},
      {"Scope", "string", "Mount scope: user (default), builtin, or dependency."}},
     kEffectReversible},
    {"component_unmount",
     "Unmount a component card by cardId. Protected cards with builtin scope cannot be unmounted.",
     {{"CardId", "string", "Full card ID of the mounted component to remove.", true}},
     kEffectReversible},
    {"component_set_enabled",
     "Toggle a mounted component's enabled state without removing the mount. A disabled card stays mounted but "
     "contributes no tools or prompts.",
     {{"CardId", "string", "Full card ID of the mounted component.", true},
      {"Enabled", "bool", "New enabled state.", true}},
     kEffectReversible},
    {"project.component_get",
     "Get a single component descriptor by cardId. Use it to inspect a specific bundle's tools and dependencies "
     "before deciding to mount it.",
     {{"CardId", "string", "Full card ID of the component to inspect.", true}},
     kEffectNone,
     kUnary,
     kPublic},
    {"appmanager.component_get",
     "Get one virtual app-bundle component descriptor by cardId. Use it to inspect a specific app bundle's tools and "
     "dependencies before deciding to mount it.",
     {{"CardId", "string", "Full card ID of the virtual app-bundle component to inspect.", true}},
     kEffectNone,
     kUnary,
     kPublic,
     "appmanager"},
    {"mcp.add_server",
     "Register a new MCP server in the system registry. With Enabled true it connects at once, its tools become "
     "discoverable and it becomes mountable as the bundle card \"mcp:\" + server id. Secret values in the process "
     "environment and request headers are write-only: accepted here and never returned by any callable. Only add a "
     "server when the user asks for it.",
     {{"Config", "McpServerConfig",
       "The server configuration: a unique, required Name; the transport with its process settings (command, "
       "arguments, environment) or its endpoint settings (URL, headers); and Enabled (true connects automatically).",
       true}},
     kEffectMutating,
     {},
     {},
     "mcp"},
    {"open_global_browser",
     "Open a URL or local file in the desktop's shared global browser (the global browser tab of the right panel). "
     "Accepts http(s):// and file:// URLs and paths relative to the project root. Only the desktop client shows it; "
     "in headless mode an \"open_global\" event is emitted and no browser window opens.",
     {{"Url", "string", kUrlOpenDescription, true}},
     kEffectNone},
    {"show_page_thumbnail",
     "Show a thumbnail card of a web page or local file in the conversation timeline. The tool only renders the "
     "preview; the page opens in the global browser tab of the right panel when the user clicks the card. Accepts "
     "http(s):// and file:// URLs and paths relative to the project root.",
     {{"Url", "string", kUrlPreviewDescription, true},
      {"Title", "string", "Optional display title for the thumbnail card."}},
     kEffectNone},
    {"open_ssh_session",
     "Open an interactive SSH shell session on a remote host. Before opening, check sshmanager.session_list for an "
     "existing session on the same host and reuse its session id with sshmanager.shell_run instead of opening a "
     "duplicate. The desktop's right panel opens a terminal tab bound to the session. Returns the session ID for the "
     "shell input and stream calls. In headless mode the session is created but no terminal tab opens.",
     {{"HostId", "string", "ID of the saved SSH host to connect to (from sshmanager.host_list)", true}},
     kEffectIrreversible},
};

// Group D: added when absent.
const Entry kWorktree[] = {
    {"project.worktree_enter",
     "Enter and bind an isolated worktree for the current agent.",
     {{"Name", "string", "Worktree name and branch; omitted to generate one."},
      {"BaseRef", "string", "Commit-ish to start from; empty uses HEAD."}},
     kEffectMutating,
     kUnary,
     kPublic},
    {"project.worktree_exit",
     "Leave the current worktree using merge or discard.",
     {{"Mode", "string", "merge or discard.", true},
      {"Force", "bool", "Discard only; allow uncommitted changes."},
      {"BaseBranch", "string", "Merge only; target branch in the main repository."}},
     kEffectIrreversible,
     kUnary,
     kPublic},
    {"project.worktree_list", "List project worktrees.", {}, kEffectNone, kUnary, kPublic},
    {"project.worktree_get",
     "Get a project worktree by ID.",
     {{"WorktreeID", "string", "", true}},
     kEffectNone,
     kUnary,
     kPublic},
    {"project.worktree_agent_bindings", "List agent to worktree bindings.", {}, kEffectNone, kUnary, kPublic},
};

// Copies the views into owned strings and keeps the table's order. For "memory_recall" this gives
// Query, Layer and Limit, none of them required; a row with {} gives an empty vector.
std::vector<domain::CallableParam> ParamsOf(const Entry& e) {
  std::vector<domain::CallableParam> out;
  out.reserve(e.params.size());
  for (const Param& p : e.params) {
    domain::CallableParam c;
    c.Name = std::string(p.name);
    c.Type = std::string(p.type);
    c.Description = std::string(p.description);
    c.Required = p.required;
    out.push_back(std::move(c));
  }
  return out;
}

// Sets each of these fields from the row, empty ones included, so it suits new entries. Assigning
// its result over a registered entry would wipe that entry's service and effect class.
domain::CallableInterface Build(const Entry& e) {
  domain::CallableInterface c;
  c.Name = std::string(e.name);
  c.Description = std::string(e.description);
  c.Params = ParamsOf(e);
  c.Kind = std::string(e.kind);
  c.Permission = std::string(e.permission);
  c.ServiceName = std::string(e.service);
  c.EffectKind = std::string(e.effect);
  return c;
}

// Presence of the key is all that counts: an entry without description or parameters is left that
// way.
void AddWhenAbsent(CallableRegistry& registry, const Entry& e) {
  if (!registry.contains(std::string(e.name))) registry.emplace(std::string(e.name), Build(e));
}

}  // namespace

void EnsureLocalInteractionCallables(CallableRegistry& registry) {
  for (const Entry& e : kInteraction) AddWhenAbsent(registry, e);

  // A registered plan call that predates the title keeps its effect and
  // service but is described as the plan call now reads.
  {
    // One lookup both finds the entry and, when there is none, inserts an empty one; `added` tells
    // the cases apart, and the empty one must be filled before leaving this block.
    auto [it, added] = registry.try_emplace(std::string(kPlanSubmit.name));
    domain::CallableInterface& c = it->second;
    if (added) {
      // Assigning through the reference fills the entry inside the map.
      c = Build(kPlanSubmit);
    } else if (std::none_of(c.Params.begin(), c.Params.end(),
                            [](const domain::CallableParam& p) { return p.Name == kTitleParam; })) {
      // Reached also when the entry has no parameters at all, since none_of is true for an empty
      // range. An entry with only "Body" gets the four parameters of the table; one that already
      // has "Title" keeps its own text, whatever else it lacks.
      c.Description = std::string(kPlanSubmit.description);
      c.Params = ParamsOf(kPlanSubmit);
    }
  }

  for (const Entry& e : kComponents) {
    auto it = registry.find(std::string(e.name));
    if (it == registry.end()) {
      registry.emplace(std::string(e.name), Build(e));
      continue;
    }
    domain::CallableInterface& c = it->second;
    // Bare means both are empty. A call registered with a description but no parameters is
    // complete as it stands, as "component_list" would be. Each row has a description, so an entry
    // filled once is skipped the next time.
    if (!c.Description.empty() || !c.Params.empty()) continue;
    c.Name = std::string(e.name);
    c.Description = std::string(e.description);
    c.Params = ParamsOf(e);
    // "project.component_get" gets "unary" here, while "component_mount" states no kind and keeps
    // the registered one. The effect class and service are not touched, even when they are empty.
    if (!e.kind.empty()) c.Kind = std::string(e.kind);
    if (!e.permission.empty()) c.Permission = std::string(e.permission);
  }

  // Erasing an absent key does nothing, so no check is needed first.
  registry.erase(std::string(kCallSkillUse));
}

// Unlike the component calls, a worktree call registered bare is not filled in.
void EnsureWorktreeCallables(CallableRegistry& registry) {
  for (const Entry& e : kWorktree) AddWhenAbsent(registry, e);
}

// Running it again on its own result changes nothing: by then the names are present, the plan call
// has its title and the component entries are no longer bare.
void CompleteLocalCallables(CallableRegistry& registry) {
  EnsureLocalInteractionCallables(registry);
  EnsureWorktreeCallables(registry);
}

namespace {

// The last map completed and the map it was completed from. Holding `base`
// keeps its address from being reused by a later map.
struct CompletedCache {
  // Covers both pointers together, so that a reader never pairs one base with another's
  // completion.
  std::mutex mu;
  std::shared_ptr<const CallableRegistry> base;       // guarded by mu
  std::shared_ptr<const CallableRegistry> completed;  // guarded by mu
};

// A function's static is initialised once even when several threads arrive first together, so the
// mutex exists before anyone locks it.
CompletedCache& Cache() {
  static zarvo::base::NoDestructor<CompletedCache> cache;
  return *cache;
}

// One shared instance, because the cache compares addresses: a fresh empty map for each null
// argument would miss every time.
const std::shared_ptr<const CallableRegistry>& EmptyRegistry() {
  static zarvo::base::NoDestructor<std::shared_ptr<const CallableRegistry>> empty(
      std::make_shared<const CallableRegistry>());
  return *empty;
}

}  // namespace

std::shared_ptr<const CallableRegistry> CompletedCallables(std::shared_ptr<const CallableRegistry> base) {
  // Must come before the comparison below. The cache starts with a null base, so a null argument
  // would match it and return the null completed map.
  if (!base) base = EmptyRegistry();
  CompletedCache& cache = Cache();
  {
    std::lock_guard lk(cache.mu);
    // Compares addresses, not contents: an equal map at another address is completed anew. For the
    // same reason a base must not be modified once it has been passed here, as the earlier
    // completion would still be returned.
    if (cache.base == base) return cache.completed;
  }
  // Built outside the lock: a caller with the cached map is not held up by
  // one completing another; two callers completing the same new map build
  // it twice and keep one, with equal contents.
  auto completed = std::make_shared<CallableRegistry>(*base);
  // Works on the private copy, which no other thread can see yet, so no lock is needed.
  CompleteLocalCallables(*completed);
  std::shared_ptr<const CallableRegistry> out = std::move(completed);
  // The first lock ended with its block; std::mutex is not recursive, so the two scopes must not
  // overlap.
  std::lock_guard lk(cache.mu);
  // The slot holds one pair, so callers alternating between two bases rebuild at each switch. Maps
  // handed out earlier stay valid, since their holders share ownership.
  cache.base = std::move(base);
  cache.completed = out;
  return out;
}

}  // namespace quillnest::agent::tools
