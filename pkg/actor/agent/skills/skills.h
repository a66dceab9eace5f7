// Skills: Markdown cards that teach an agent a workflow. This library reads
// them from the workspace's and the project's wikis, builds the skill
// manifest and its prompt summary, mounts skills as components of kind
// "skill" ("skill_mount", "skill_use"), keeps the listed skills and the
// kind's default card references mounted, and records a skill that a slash
// command names as a finished tool step of the coming turn.
//
// Threading. The wiki reads block the calling task for at most 15 s each
// and hold no lock. The mount changes go through the component lists
// (components::Components::EditLists), which serialises them with the
// owner lane's mount calls, so they may run on any lane; `SkillState` is
// safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/agent_skill.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/session_records.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::components {
class Components;  // pkg/actor/agent/components/agent_component.h
}  // namespace quillnest::agent::components

namespace quillnest::agent::session {
class AgentSession;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::skills {

// Call ids, the tool name the model sees, card-id prefixes and kinds.
inline constexpr std::string_view kCallSkillUse = "skill_use";
inline constexpr std::string_view kCallSkillMount = "skill_mount";
inline constexpr std::string_view kToolSkillUse = "agent_skill_use";
inline constexpr std::string_view kSkillPrefix = "skill:";
inline constexpr std::string_view kExtSkillPrefix = "ext-skill:";
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindCardRef = "card-ref";
inline constexpr std::string_view kWorkspaceService = "workspace";
inline constexpr std::string_view kProjectService = "project";
inline constexpr std::string_view kWikiGetCard = ".wiki_get_card";
inline constexpr std::string_view kWikiListCards = ".wiki_list_cards";

// Error texts and formats ("{}" stands for a quoted value or an error text).
inline constexpr std::string_view kErrUseSkillRequired = "agent.skill.use: skillId is required";
inline constexpr std::string_view kErrUseNotMounted =
    "agent.skill.use: skill {} is not mounted; mount the skill component before using it";
inline constexpr std::string_view kWarnUsedBefore = "agent.skill.use: skill {} has already been used in this session";
inline constexpr std::string_view kLogDuplicateUse = "agent.skill.use: duplicate use";
inline constexpr std::string_view kErrMountSkillRequired = "agent.skill.mount: skillId is required";
inline constexpr std::string_view kErrMountLookup = "agent.skill.mount: card lookup failed: {}";
inline constexpr std::string_view kErrMountScoped =
    "agent.skill.mount: skill {} is scoped to project {} and cannot be injected from this agent";
inline constexpr std::string_view kErrCardNotFound = "card {} not found";
inline constexpr std::string_view kErrSkillNotFound = "skill {} not found";
inline constexpr std::string_view kErrPlannerUnavailable = "planner unavailable";
inline constexpr std::string_view kStepMountFailed = "skill mount failed: {}";
inline constexpr std::string_view kManifestLead =
    "Use mounted skills via agent_skill_use(SkillId) when their workflow applies.";
// The summary's detail lines stop before the text would pass this size.
inline constexpr std::size_t kManifestDetailLimit = 4096;

// ---- Ids and titles ----
// The skill name of an "ext-skill:<source>:<name>" id; none when the id has
// another form or an empty source or name.
std::optional<std::string> ExtSkillNameFromID(std::string_view card_id);
// The display title of a skill card: the external name, the id without
// "skill:", else the id itself.
std::string SkillMountTitle(std::string_view card_id);
// The card id of a skill id: an "ext-skill:" id as it is, a bare name with
// "skill:" before it.
std::string SkillCardID(std::string_view skill_id);
bool IsSkillCardID(std::string_view card_id);

// ---- Reading a card ----
struct SkillCard {
  std::string Id;  // the skill id as asked for
  std::string Name;
  std::string Description;
  std::string Body;
  std::string ProjectID;
  std::vector<std::string> Tags;
  std::vector<std::string> Tools;
};
// The skill of a card's raw text (front matter and body); never fails.
SkillCard ParseSkillCard(std::string_view skill_id, std::string_view raw);
// The value of the first front-matter line with the key, unquoted and
// unbracketed; empty when there is none.
std::string ParseFrontmatterString(std::string_view text, std::string_view key);
// A bracketed flow list or a block of "- " lines under the key; empty when
// there is none.
std::vector<std::string> ParseFrontmatterList(std::string_view text, std::string_view key);
// The names of the built-in skill cards, computed once; empty when the
// assets cannot be loaded.
const std::set<std::string>& BuiltinSkillNames();
// "${args}" and then "$args" replaced by `args`; an empty `args` keeps both.
std::string SubstituteArgs(std::string body, std::string_view args);

// The two wikis as the skills read them. An absent function finds nothing.
struct WikiCard {
  std::string id;
  std::string raw;
};
struct Wikis {
  bool has_planner = false;
  // The card of the service ("workspace" or "project"); none when the
  // service is missing, fails, is late or has no text for it.
  std::function<std::optional<WikiCard>(std::string_view service, std::string_view card_id)> get_card;
  // Every card of the service as a flat list; none when the service is
  // missing, fails, is late or answers unreadably.
  std::function<std::optional<std::vector<domain::DadaVaveListItem>>(std::string_view service)> list_cards;
};
// The wikis over the actor's services, each read bounded by 15 s of
// `clock` under the actor's lifecycle (null clock: the real one).
Wikis ServiceWikis(const wendrel::actor::PureContextPtr& ctx, wendrel::actor::ClockPtr clock);

// A card from the workspace and the project (the workspace first for a
// built-in skill name); "card %q not found" when neither has it.
zarvo::base::Result<WikiCard> GetCardFromStore(const Wikis& wikis, std::string_view card_id);
// The skill of a skill id; "skill %q not found" for an empty text.
zarvo::base::Result<SkillCard> GetProjectSkillCard(const Wikis& wikis, std::string_view skill_id);

// ---- The manifest ----
// The skills the workspace and the project list, one per name (a project
// or user skill over a workspace one), sorted by id.
zarvo::base::Result<std::vector<domain::SkillManifest>> FetchFilteredSkillManifest(const Wikis& wikis);
// The text of the skill-manifest card; empty for an empty manifest.
std::string SkillManifestSummary(const std::vector<domain::SkillManifest>& manifest);

// ---- What the skills keep on the agent ----
// The skill ids used so far (never saved, never cleared) and the step of a
// skill slash command that waits for the next turn start.
class SkillState {
 public:
  // Adds the id; returns whether it was there already.
  bool MarkUsed(const std::string& skill_id);
  bool Used(const std::string& skill_id) const;
  void SetPendingStep(std::string step_id);
  // The pending step id, cleared by the take; empty when none.
  std::string TakePendingStep();

 private:
  mutable std::mutex mu_;
  std::set<std::string> used_;  // guarded by mu_
  std::string pending_step_;    // guarded by mu_
};

// What the mount operations need of the agent.
// What the mount operations reach of the agent beyond its session and
// components, for the call `ctx` they act for; the skills wing implements
// it over the core.
class SkillAgent {
 public:
  // A new 32-digit id.
  virtual std::string NewID(const wendrel::actor::PureContextPtr& ctx) = 0;
  // Persists the agent document; the store's failure.
  virtual zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx) = 0;
  // Rebuilds the session snapshot.
  virtual void RefreshSnapshot() = 0;
  // Sends a step event through the agent's step-event emission (time,
  // sequence number and meta added there); nothing is sent for a call that
  // cannot emit events.
  virtual void EmitStepEvent(const wendrel::actor::PureContextPtr& ctx, domain::StepEvent event) = 0;

 protected:
  ~SkillAgent() = default;
};

struct Host {
  session::AgentSession* session = nullptr;      // REQUIRES: not null
  components::Components* components = nullptr;  // REQUIRES: not null
  SkillState* state = nullptr;                   // REQUIRES: not null
  Wikis wikis;
  // The parent actor's id as 32 lowercase hexadecimal digits; empty
  // without a parent.
  std::string parent_id;
  // The call the operations act for, and the agent they reach.
  wendrel::actor::PureContextPtr ctx;
  SkillAgent* agent = nullptr;  // REQUIRES: not null
};

// Mounts the skill as a user mount unless any mount has its card; returns
// the mount id (the existing one, enabled or not). A new mount the store
// refuses to save is taken back and fails with "<call>: the change could
// not be saved: <store error>".
zarvo::base::Result<std::string> MountSkill(const wendrel::actor::PureContextPtr& ctx, const Host& host,
                                            std::string_view skill_id, std::string_view call);
// "skill_mount": reads, checks the project scope, substitutes the
// arguments and mounts.
zarvo::base::Result<domain::AgentSkillMountResp> HandleSkillInject(const wendrel::actor::PureContextPtr& ctx,
                                                                   const Host& host,
                                                                   const domain::AgentSkillMountReq& req);
// "skill_use": as "skill_mount" for a skill with an enabled mount, with a
// warning on a repeated use.
zarvo::base::Result<domain::AgentSkillUseResp> HandleSkillUse(const wendrel::actor::PureContextPtr& ctx,
                                                              const Host& host, const domain::AgentSkillUseReq& req);

// Mounts every listed skill ("kind-config") and removes kind-config skill
// mounts no longer listed; saves on a change. Returns whether anything
// changed; without a planner nothing changes. A change the store refuses to
// save is taken back and fails with "agent: skill reconcile: the change
// could not be saved: <store error>".
zarvo::base::Result<bool> SyncSkillMounts(const wendrel::actor::PureContextPtr& ctx, const Host& host);
// Keeps the kind's default card references mounted ("kind-config",
// "card-ref"); never saves. Returns whether anything changed.
bool SyncDefaultCardRefs(const wendrel::actor::PureContextPtr& ctx, const Host& host,
                         const domain::AgentKindConfig& config);

// The skill step of a slash command: mounts the skill for the turn
// `coming_turn` and records the mount as a closed "agent_skill_use" tool
// step of that turn; the step is saved. Returns the step id and, when the
// mount failed, its error (the step then carries it).
struct SynthesizedStep {
  std::string step_id;
  std::optional<zarvo::base::Error> error;
};
SynthesizedStep SynthesizeSkillMount(const wendrel::actor::PureContextPtr& ctx, const Host& host,
                                     std::string_view coming_turn, std::string_view requesting_turn,
                                     std::string_view skill_id, std::string_view args);
// Sends the step's events ("step.opened", "block.appended", then
// "step.closed" or "step.error") under `turn_id`; nothing when there is no
// such step.
void EmitStepEventsForTurn(const Host& host, std::string_view step_id, std::string_view turn_id);

}  // namespace quillnest::agent::skills
