// Agent kinds: the rules over one configuration, the seeding and migration
// of the stored list at start, the resolution of a kind to its effective
// configuration, and the six calls that read and edit the list.
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/agentkit/kinds.h"
#include "pkg/domain/agent_kinds.h"
#include "pkg/policy/roles.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace wa = wendrel::actor;

namespace {

// Only a fallback: NormalizeAgentKindConfig writes it into a role prompt reference whose Kind is
// empty, and a Kind that is already set stays.
constexpr std::string_view kRolePromptKind = "profile";
constexpr std::int32_t kDefaultMaxTurns = 200;
// Counted in bytes. The error text in ValidateAgentKindSlug spells out the number itself, so the
// two have to change together.
constexpr std::size_t kMaxKindLength = 64;

// Each name is two words with one blank between them, because DefaultRandomNameConfig splits at
// that blank. The array size must match the list: with too few names the remaining entries would
// be empty strings and would end up in the name pool.
constexpr std::array<std::string_view, 30> kCoderNames{
    "Byte Duck",    "Bug Blob",     "Loop Cat",        "Git Octopus",   "Compile Owl",   "Debug Turtle",
    "Merge Snail",  "Branch Ghost", "Commit Axolotl",  "Lint Robot",    "Cache Rabbit",  "Regex Dragon",
    "JSON Chonk",   "Query Duck",   "Build Blob",      "Test Cat",      "Deploy Owl",    "Shell Octopus",
    "Async Snail",  "Type Axolotl", "Code Weaver",     "Syntax Sprite", "Patch Penguin", "Stack Capybara",
    "Token Turtle", "Heap Chonk",   "Render Mushroom", "Var Ghost",     "Func Duck",     "Chaos Cat"};
constexpr std::array<std::string_view, 10> kScoutNames{"Path Hawk",  "Trail Owl",   "Map Mole",   "Scent Hound",
                                                       "Radar Bat",  "Scout Finch", "Signal Fox", "Pulse Heron",
                                                       "Trace Lynx", "Beacon Moth"};
constexpr std::array<std::string_view, 10> kWorkerNames{"Swift Fox",    "Busy Bee",   "Quick Ant",    "Task Finch",
                                                        "Patch Raven",  "Lint Otter", "Build Badger", "Probe Heron",
                                                        "Ship Sparrow", "Fix Ferret"};

// The base configurations never change while the program runs.
const std::vector<domain::AgentKindConfig>& BaseConfigs() {
  // Built on first use and then kept for the life of the process, so the references and pointers
  // handed out from it stay valid.
  static zb::NoDestructor<std::vector<domain::AgentKindConfig>> base{agentkit::BaseKindConfigs()};
  return *base;
}

// The pointer leads into the shared list of BaseConfigs(), so callers may keep it but must copy
// what they want to change. Null means that the kind has no base configuration.
const domain::AgentKindConfig* BaseConfigOf(std::string_view kind) {
  for (const domain::AgentKindConfig& c : BaseConfigs()) {
    if (c.Kind == kind) return &c;
  }
  return nullptr;
}

// The built-in table's row of a kind; null for other keys.
std::optional<domain::AgentKindInfo> BuiltinRow(std::string_view kind) {
  // The matching row is moved out of the list, which relies on ValidAgentKinds() handing back a
  // list of its own on each call.
  for (domain::AgentKindInfo& info : domain::ValidAgentKinds()) {
    if (info.Kind == kind) return std::move(info);
  }
  return std::nullopt;
}

// The configuration a built-in kind has before anything is stored for it.
domain::AgentKindConfig BareBuiltinConfig(const domain::AgentKindInfo& row) {
  // Only the table's fields and the name pool are set here. Normalizing then adds the role prompt
  // reference, the random name lists and the turn limit, while bundles, tools and skills stay at
  // their defaults.
  domain::AgentKindConfig c;
  c.Kind = row.Kind;
  c.DisplayName = row.DisplayName;
  c.UserCreatable = row.UserCreatable;
  c.SystemManaged = row.SystemManaged;
  c.NamePool = DefaultNamePool(row.Kind);
  return NormalizeAgentKindConfig(std::move(c));
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Appends each base id that is neither listed nor removed; true when any was.
bool MergeBaseBundles(std::vector<std::string>& bundles, const std::vector<std::string>& removed,
                      const std::vector<std::string>& base) {
  // With bundles [a], removed [b] and base [a, b, c], only c is appended and the result is true.
  // Existing entries keep their order. Seeding uses the result to decide whether to save;
  // FindAgentKindConfig ignores it because it changes only a copy.
  bool added = false;
  for (const std::string& id : base) {
    if (Contains(bundles, id) || Contains(removed, id)) continue;
    bundles.push_back(id);
    added = true;
  }
  return added;
}

// A uniform index below `n` (n > 0) from the random source; 0 when it fails.
std::size_t RandomIndex(const RandomSource& random, std::size_t n) {
  // The count must fit in 32 bits and must not be zero, since it is the divisor below. For n = 10
  // the remainder of 4294967295 is 5, so the limit is 4294967290 and the few values from there up
  // are drawn again.
  const std::uint32_t bound = static_cast<std::uint32_t>(n);
  // Values at or above the last whole multiple of n are drawn again, so
  // every index is equally likely.
  const std::uint32_t limit =
      std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
  for (;;) {
    // A failing source ends the loop at once with index 0; drawing again could otherwise go on
    // forever.
    std::array<std::uint8_t, 4> b{};
    if (!random(b)) return 0;
    // The first byte is the highest: 00 00 01 02 gives 258, which for n = 10 is index 8.
    const std::uint32_t v =
        (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (v < limit) return v % bound;
  }
}

// The target starts out default-constructed, so a field that is not copied here is saved with its
// default value. RemovedBundleIDs is one that HandleSaveAgentKindConfig works out afterwards from
// the bundles the request leaves out.
void FromRequest(const domain::WorkspaceSaveAgentKindConfigReq& req, domain::AgentKindConfig& c) {
  c.Kind = req.Kind;
  c.DisplayName = req.DisplayName;
  c.UserCreatable = req.UserCreatable;
  // For built-in kinds this value does not last: the save handler replaces it with the one from
  // the built-in table.
  c.SystemManaged = req.SystemManaged;
  c.RolePromptRef = req.RolePromptRef;
  c.SystemFragmentRefs = req.SystemFragmentRefs;
  c.DefaultBundleIDs = req.DefaultBundleIDs;
  c.AutoAllowTools = req.AutoAllowTools;
  c.AutoAllowCandidates = req.AutoAllowCandidates;
  c.EnvironmentContext = req.EnvironmentContext;
  c.NamePool = req.NamePool;
  c.RandomName = req.RandomName;
  c.SkillIDs = req.SkillIDs;
  // The request carries the kind's card components too; agents of the kind
  // mount them, so a save keeps what the administrator sent.
  c.DefaultCardRefs = req.DefaultCardRefs;
  c.Primary = req.Primary;
  c.Fast = req.Fast;
  c.Execution = req.Execution;
  c.Review = req.Review;
  c.Summary = req.Summary;
  c.CompactionPolicy = req.CompactionPolicy;
  c.StoragePolicy = req.StoragePolicy;
  c.MaxTurns = req.MaxTurns;
}

}  // namespace

// Rules over one configuration ----------------------------------------------------

bool IsBuiltinAgentKind(std::string_view kind) { return BuiltinRow(kind).has_value(); }

// Kinds other than these three get an empty pool, and with it empty prefix and suffix lists in
// DefaultRandomNameConfig.
std::vector<std::string> DefaultNamePool(std::string_view kind) {
  auto list = [](const auto& names) { return std::vector<std::string>(names.begin(), names.end()); };
  if (kind == "coder") return list(kCoderNames);
  if (kind == "scout") return list(kScoutNames);
  if (kind == "worker") return list(kWorkerNames);
  return {};
}

domain::RandomNameConfig DefaultRandomNameConfig(std::string_view kind) {
  domain::RandomNameConfig out;
  // Set even when the kind has no default names. The lists are then empty, and GenerateDisplayName
  // answers with an empty string.
  out.Enabled = true;
  for (const std::string& name : DefaultNamePool(kind)) {
    // "Byte Duck" gives the prefix "Byte" and the suffix "Duck". The two lists are later drawn
    // from independently, so the 30 coder names allow 900 draws. Repeated words are kept and come
    // up more often: "Duck" stands three times among the coder suffixes.
    const std::size_t blank = name.find(' ');
    if (blank == std::string::npos) continue;
    out.Prefixes.push_back(name.substr(0, blank));
    out.Suffixes.push_back(name.substr(blank + 1));
  }
  return out;
}

// An empty result covers both a kind without a base configuration and a base without a key;
// NormalizeAgentKindConfig then builds a key from the kind's name.
std::string CanonicalRolePromptRefKey(std::string_view kind) {
  for (const domain::AgentKindConfig& c : BaseConfigs()) {
    if (c.Kind == kind && !c.RolePromptRef.Key.empty()) return c.RolePromptRef.Key;
  }
  return {};
}

// Fills gaps and does not touch the name pool, bundles, tools or skills. Running it twice gives
// the same result as running it once, so the readers can apply it to entries that were already
// normalized when stored.
domain::AgentKindConfig NormalizeAgentKindConfig(domain::AgentKindConfig c) {
  if (c.DisplayName.empty() && c.Kind == "coder") c.DisplayName = "Coder";
  if (c.RolePromptRef.Kind.empty()) c.RolePromptRef.Kind = kRolePromptKind;
  // The base's own key comes first. A kind without one gets a generic key, for example
  // "project.my-kind" for "my-kind"; seeding later recognizes this form and replaces it when the
  // base has a key of its own.
  if (c.RolePromptRef.Key.empty()) {
    c.RolePromptRef.Key = CanonicalRolePromptRefKey(c.Kind);
    if (c.RolePromptRef.Key.empty()) c.RolePromptRef.Key = "project." + c.Kind;
  }
  // A missing or disabled setting comes out enabled. Its word lists survive only if both are
  // filled: if either is empty, both are replaced, so that prefixes and suffixes come from the
  // same source. A setting that is already enabled is left alone, even with empty lists.
  if (!c.RandomName || !c.RandomName->Enabled) {
    if (!c.RandomName) c.RandomName.emplace();
    c.RandomName->Enabled = true;
    if (c.RandomName->Prefixes.empty() || c.RandomName->Suffixes.empty()) {
      domain::RandomNameConfig def = DefaultRandomNameConfig(c.Kind);
      c.RandomName->Prefixes = std::move(def.Prefixes);
      c.RandomName->Suffixes = std::move(def.Suffixes);
    }
  }
  // Zero and negative limits become 200, while 1 is kept.
  if (c.MaxTurns < 1) c.MaxTurns = kDefaultMaxTurns;
  return c;
}

std::vector<domain::AgentKindConfig> DefaultAgentKindConfigs(const std::map<std::string, std::string>& environment) {
  // This is a copy, so the changes below do not reach the shared base list. Environment and random
  // names are overwritten for each entry, whatever the base holds.
  std::vector<domain::AgentKindConfig> out = BaseConfigs();
  for (domain::AgentKindConfig& c : out) {
    c.EnvironmentContext = environment;
    c.RandomName = DefaultRandomNameConfig(c.Kind);
  }
  return out;
}

// Detects the environment on each call. Seeding uses the other overload, with the environment
// supplied by its sources.
std::vector<domain::AgentKindConfig> DefaultAgentKindConfigs() {
  return DefaultAgentKindConfigs(util::DetectEnvironment());
}

// Records are held by value here, so a copy already shares nothing.
domain::AgentKindConfig CloneAgentKindConfig(const domain::AgentKindConfig& config) { return config; }

// Accepts groups of lowercase letters and digits joined by single hyphens, such as "my-kind-2",
// and reports the first rule broken. Blanks are refused too, so callers trim beforehand.
Status ValidateAgentKindSlug(std::string_view kind) {
  const std::string q = zb::Quote(kind);
  if (kind.empty()) return zb::Fail(std::string(msg::kKindRequired));
  if (kind.size() > kMaxKindLength) return zb::Fail(fmt::format("kind {} is too long (max 64 characters)", q));
  // Starting with true lets one test catch both a leading and a doubled hyphen: in "a--b" the
  // first hyphen sets the flag and the second one fails. If it is still true after the loop, the
  // kind ends with a hyphen, since the empty case has already returned.
  bool after_hyphen = true;  // at the start, or right after a hyphen
  for (char ch : kind) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      after_hyphen = false;
    } else if (ch == '-') {
      if (after_hyphen) {
        return zb::Fail(fmt::format("kind {} must be lowercase letters/digits separated by single hyphens", q));
      }
      after_hyphen = true;
    } else {
      return zb::Fail(fmt::format("kind {} may contain only lowercase letters, digits, and hyphens", q));
    }
  }
  if (after_hyphen) return zb::Fail(fmt::format("kind {} must not end with a hyphen", q));
  return {};
}

std::string GenerateDisplayName(const std::optional<domain::RandomNameConfig>& config,
                                const std::vector<domain::AgentRef>& agents, std::string_view project_id,
                                const RandomSource& random) {
  // An empty result means that there is nothing to build a name from. The check also keeps a zero
  // count away from RandomIndex.
  if (!config || !config->Enabled || config->Prefixes.empty() || config->Suffixes.empty()) return {};
  std::unordered_set<std::string> used;
  for (const domain::AgentRef& a : agents) {
    // Names are reserved within one project only; agents of other projects may carry the same one.
    if (a.ProjectID == project_id) used.insert(a.DisplayName);
  }
  const std::vector<std::string>& prefixes = config->Prefixes;
  const std::vector<std::string>& suffixes = config->Suffixes;
  // Twice the number of pairs, but at least 100: 30 by 30 words give 1800 tries, 5 by 5 give 100.
  // The draws are random and may repeat, so a free pair can be missed and the suffixed form below
  // is used although one was left.
  const std::size_t tries = std::max<std::size_t>(100, 2 * prefixes.size() * suffixes.size());
  for (std::size_t i = 0; i < tries; ++i) {
    const std::string& prefix = prefixes[RandomIndex(random, prefixes.size())];
    const std::string& suffix = suffixes[RandomIndex(random, suffixes.size())];
    std::string candidate = prefix + " " + suffix;
    if (!used.contains(candidate)) return candidate;
  }
  // The result looks like "Byte Duck 0a3f" and is not compared with the used names. If the random
  // source fails throughout, each try yields the first prefix with the first suffix, and the name
  // then ends in "0000".
  const std::string& prefix = prefixes[RandomIndex(random, prefixes.size())];
  const std::string& suffix = suffixes[RandomIndex(random, suffixes.size())];
  return prefix + " " + suffix + " " + RandomHexSuffix(random);
}

// The result has four hex digits with leading zeros: the bytes 10 and 63 give "0a3f". A missing or
// failing source gives "0000" instead of an error.
std::string RandomHexSuffix(const RandomSource& random) {
  std::array<std::uint8_t, 2> b{};
  if (!random || !random(b)) return "0000";
  return fmt::format("{:02x}{:02x}", b[0], b[1]);
}

// RAND_bytes reports success with exactly 1, so any other result counts as failure. An empty span
// succeeds without a call. The length is passed as an int, so the span must not be longer than
// that type can hold.
bool SystemRandom(std::span<std::uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// The workspace's list ----------------------------------------------------------------

std::pair<domain::AgentKindConfig, bool> KindsWing::FindAgentKindConfig(std::string_view kind) const {
  // The entry is copied out inside the read operation, because a pointer into the list could
  // dangle once another call edits it. The rest of the work is done on the copy.
  std::optional<domain::AgentKindConfig> stored =
      core_.ReadKinds([&](const std::vector<domain::AgentKindConfig>& kinds) -> std::optional<domain::AgentKindConfig> {
        for (const domain::AgentKindConfig& c : kinds) {
          if (c.Kind == kind) return c;
        }
        return std::nullopt;
      });
  if (stored) {
    domain::AgentKindConfig c = NormalizeAgentKindConfig(std::move(*stored));
    // Base skills are used only when the stored list is empty, while base bundles are added one by
    // one, except those removed by a save. The additions go into the returned copy and are not
    // written back to the list.
    if (const domain::AgentKindConfig* base = BaseConfigOf(kind)) {
      if (c.SkillIDs.empty()) c.SkillIDs = base->SkillIDs;
      MergeBaseBundles(c.DefaultBundleIDs, c.RemovedBundleIDs, base->DefaultBundleIDs);
    }
    return {std::move(c), true};
  }
  // A built-in kind resolves even when the list has no entry for it. Only a kind that is neither
  // stored nor built in gives false.
  if (std::optional<domain::AgentKindInfo> row = BuiltinRow(kind)) return {BareBuiltinConfig(*row), true};
  return {domain::AgentKindConfig{}, false};
}

void KindsWing::SeedAgentKindConfigs() {
  // Collects whether any step altered stored state, so that a start that finds everything in place
  // writes nothing.
  bool changed = false;
  // Retired system kinds go, and with them their agents' entries. Seeding
  // runs before any call is handled; the two lists are still changed one
  // lock at a time, in the package's lock order.
  std::vector<std::string> retired;
  core_.EditKinds([&](std::vector<domain::AgentKindConfig>& kinds) {
    std::erase_if(kinds, [&](const domain::AgentKindConfig& c) {
      // Both conditions must hold: an entry with a retired name that is not system-managed stays,
      // together with its agents.
      if (!IsRetiredSystemKind(c.Kind) || !c.SystemManaged) return false;
      retired.push_back(c.Kind);
      changed = true;
      return true;
    });
  });
  if (!retired.empty()) {
    // Agents are matched against the kinds removed just now, not against the whole retired list,
    // so those of an entry that was kept are not touched.
    core_.EditAgents([&](AgentsEdit& edit) {
      if (std::erase_if(edit.list, [&](const domain::AgentRef& a) { return Contains(retired, a.AgentKind); }) > 0) {
        changed = true;
      }
    });
  }
  // Detected before the list's lock: detection may run the shell.
  const std::vector<domain::AgentKindConfig> defaults = DefaultAgentKindConfigs(sources_.ShellEnvironment());
  core_.EditKinds([&](std::vector<domain::AgentKindConfig>& kinds) {
    for (domain::AgentKindConfig d : defaults) {
      // Normalized before any comparison, so that the stored entry is measured against the same
      // filled-in role prompt key that normalizing would give it.
      d = NormalizeAgentKindConfig(std::move(d));
      auto it =
          std::find_if(kinds.begin(), kinds.end(), [&](const domain::AgentKindConfig& c) { return c.Kind == d.Kind; });
      if (it == kinds.end()) {
        d.NamePool = DefaultNamePool(d.Kind);
        kinds.push_back(std::move(d));
        changed = true;
        continue;
      }
      domain::AgentKindConfig& e = *it;
      // What normalizing alone fills in does not count as a change. FindAgentKindConfig and both
      // list calls normalize again, so they do not depend on it having been saved. The reference
      // stays valid because the list grows only in the branch above, which moves on to the next
      // default.
      e = NormalizeAgentKindConfig(std::move(e));
      if (e.DisplayName.empty()) {
        e.DisplayName = d.DisplayName;
        changed = true;
      }
      // For kinds with a base configuration this flag belongs to the base, so a differing stored
      // value is overwritten at each start.
      if (e.SystemManaged != d.SystemManaged) {
        e.SystemManaged = d.SystemManaged;
        changed = true;
      }
      // A key of the old generic form gives way to the base's own prompt;
      // a key the user chose stays.
      if (e.RolePromptRef.Key == "project." + d.Kind && e.RolePromptRef.Key != d.RolePromptRef.Key) {
        // The whole reference is replaced, not just its key. When the default's key is itself the
        // generic one, the second half of the condition stops an unchanged entry from being marked
        // as changed.
        e.RolePromptRef = d.RolePromptRef;
        changed = true;
      }
      if (MergeBaseBundles(e.DefaultBundleIDs, e.RemovedBundleIDs, d.DefaultBundleIDs)) changed = true;
      std::map<std::string, std::string> env = e.EnvironmentContext;
      // A missing key and an empty value count as the same.
      auto exe = [](const std::map<std::string, std::string>& m) {
        auto f = m.find("shell_executable");
        return f == m.end() ? std::string() : f->second;
      };
      // The stored facts are refreshed only when there are none or when the shell executable
      // differs. Detected values then win key by key, and stored keys that were not detected
      // remain: {shell_executable: A, x: 1} with a detected {shell_executable: B} becomes
      // {shell_executable: B, x: 1}.
      if (env.empty() || exe(env) != exe(d.EnvironmentContext)) {
        for (const auto& [k, v] : d.EnvironmentContext) env[k] = v;
        changed = true;
      }
      e.EnvironmentContext = std::move(env);
      // Tools, skills and fragments are filled only when the stored list is empty, so a list with
      // a single entry stays as it is. Unlike bundles they have no record of removals, so a list
      // that was emptied on purpose is filled again at the next start.
      if (e.AutoAllowTools.empty() && !d.AutoAllowTools.empty()) {
        e.AutoAllowTools = d.AutoAllowTools;
        changed = true;
      }
      if (e.SkillIDs.empty() && !d.SkillIDs.empty()) {
        e.SkillIDs = d.SkillIDs;
        changed = true;
      }
      if (e.SystemFragmentRefs.empty() && !d.SystemFragmentRefs.empty()) {
        e.SystemFragmentRefs = d.SystemFragmentRefs;
        changed = true;
      }
    }

    // Covers built-in kinds that have no base configuration. It runs after the merge, so a kind
    // with a base has already been added in its fuller form and is skipped here.
    for (const domain::AgentKindInfo& row : domain::ValidAgentKinds()) {
      auto it = std::find_if(kinds.begin(), kinds.end(),
                             [&](const domain::AgentKindConfig& c) { return c.Kind == row.Kind; });
      if (it != kinds.end()) continue;
      kinds.push_back(BareBuiltinConfig(row));
      changed = true;
    }
  });
  // Runs after the edit operations have returned. A full save is used because the agent registry
  // may have changed as well as the kinds.
  if (changed) sources_.SaveAll();
}

// Calls -------------------------------------------------------------------------------

namespace {

// The three editing calls ask this before they look at the request; the list and get calls do not
// ask it.
Status RequireAdminCaller(const wa::PureContextPtr& ctx) { return policy::RequireAdmin(ctx->Identity().Role.Text()); }

}  // namespace

domain::WorkspaceListAgentKindsResp KindsWing::HandleListAgentKinds() {
  domain::WorkspaceListAgentKindsResp out;
  for (domain::AgentKindConfig& stored : core_.KindConfigsSnapshot()) {
    // Entries are normalized but not merged with the base configuration, so this list and the next
    // one can show fewer skills or bundles than HandleGetAgentKindConfig does for the same kind.
    domain::AgentKindConfig c = NormalizeAgentKindConfig(std::move(stored));
    domain::AgentKindInfo info;
    info.Kind = c.Kind;
    info.DisplayName = c.DisplayName;
    info.UserCreatable = c.UserCreatable;
    info.SystemManaged = c.SystemManaged;
    // Taken from the built-in table, not from the stored entry.
    info.Builtin = IsBuiltinAgentKind(c.Kind);
    info.NamePool = std::move(c.NamePool);
    info.RandomName = std::move(c.RandomName);
    out.Items.push_back(std::move(info));
  }
  return out;
}

domain::WorkspaceListAgentKindConfigsResp KindsWing::HandleListAgentKindConfigs() {
  domain::WorkspaceListAgentKindConfigsResp out;
  for (domain::AgentKindConfig& stored : core_.KindConfigsSnapshot()) {
    out.Items.push_back(NormalizeAgentKindConfig(std::move(stored)));
  }
  return out;
}

Result<domain::AgentKindConfig> KindsWing::HandleGetAgentKindConfig(const domain::WorkspaceGetAgentKindConfigReq& req) {
  auto [config, found] = FindAgentKindConfig(req.Kind);
  if (!found)
    return zb::Fail(fmt::format("workspace.get_agent_kind_config: unknown agent kind {}", zb::Quote(req.Kind)));
  // The move is spelled out because a structured binding is not moved implicitly on return;
  // without it the configuration would be copied.
  return std::move(config);
}

Result<domain::AgentKindConfig> KindsWing::HandleSaveAgentKindConfig(
    const wa::PureContextPtr& ctx, const domain::WorkspaceSaveAgentKindConfigReq& req) {
  if (Status st = RequireAdminCaller(ctx); !st) return zb::Fail(st.error());
  domain::AgentKindConfig c;
  FromRequest(req, c);
  c = NormalizeAgentKindConfig(std::move(c));
  // The built-in table decides this flag, so a request cannot change it for a built-in kind.
  if (std::optional<domain::AgentKindInfo> row = BuiltinRow(c.Kind)) c.SystemManaged = row->SystemManaged;
  if (c.Kind.empty()) return zb::Fail(fmt::format("workspace.save_agent_kind_config: {}", msg::kKindRequired));
  // The base bundles this save leaves out stay out of every later merge.
  if (const domain::AgentKindConfig* base = BaseConfigOf(c.Kind)) {
    // The removals are worked out afresh on each save, as c starts without any. With base bundles
    // [a, b], a request listing [a, x] records b as removed; a later save listing [a, b] records
    // nothing, and b is back in the merges.
    for (const std::string& id : base->DefaultBundleIDs) {
      if (!Contains(req.DefaultBundleIDs, id)) c.RemovedBundleIDs.push_back(id);
    }
  }
  // The list is changed first, because the save writes what the list holds. SaveKinds returns
  // nothing, so the call succeeds even when the save is refused.
  core_.PutKindConfig(c);
  sources_.SaveKinds();
  return c;
}

Result<domain::WorkspaceCreateAgentKindResp> KindsWing::HandleCreateAgentKind(
    const wa::PureContextPtr& ctx, const domain::WorkspaceCreateAgentKindReq& req) {
  constexpr std::string_view kOp = "workspace.create_agent_kind";
  if (Status st = RequireAdminCaller(ctx); !st) return zb::Fail(st.error());
  // Trimmed first, so " my-kind " is accepted as "my-kind", while a blank inside the name still
  // fails the check.
  const std::string kind(zb::TrimSpace(req.Kind));
  if (Status st = ValidateAgentKindSlug(kind); !st) return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kOp, st.error()));
  if (IsBuiltinAgentKind(kind)) return zb::Fail(fmt::format("{}: {} is a built-in agent kind", kOp, zb::Quote(kind)));
  std::string base_kind(zb::TrimSpace(req.BaseKind));
  if (base_kind.empty()) base_kind = "coder";
  // The base is taken in its effective form, so the new kind starts with the base's skills and
  // bundles already merged in, even if the stored entry lacks them.
  auto [base, found] = FindAgentKindConfig(base_kind);
  if (!found) return zb::Fail(fmt::format("{}: base kind {} is unknown", kOp, zb::Quote(base_kind)));
  const std::string name(zb::TrimSpace(req.DisplayName));

  // The copy is already normalized and so brings along a filled role prompt reference. The new
  // kind therefore keeps the base's prompt key instead of getting a "project." key of its own.
  domain::AgentKindConfig c = CloneAgentKindConfig(base);
  c.Kind = kind;
  c.DisplayName = name.empty() ? kind : name;
  c.UserCreatable = true;
  c.SystemManaged = false;
  c = NormalizeAgentKindConfig(std::move(c));
  // There is no separate lookup for duplicates beforehand: AddKindConfig itself reports an
  // existing kind by returning false, and nothing is saved in that case.
  if (!core_.AddKindConfig(c)) {
    return zb::Fail(fmt::format("{}: agent kind {} already exists", kOp, zb::Quote(kind)));
  }
  sources_.SaveKinds();
  return domain::WorkspaceCreateAgentKindResp{.Kind = c.Kind,
                                              .DisplayName = c.DisplayName,
                                              .UserCreatable = c.UserCreatable,
                                              .SystemManaged = c.SystemManaged,
                                              .Builtin = false};
}

Result<domain::WorkspaceDeleteAgentKindResp> KindsWing::HandleDeleteAgentKind(
    const wa::PureContextPtr& ctx, const domain::WorkspaceDeleteAgentKindReq& req) {
  constexpr std::string_view kOp = "workspace.delete_agent_kind";
  if (Status st = RequireAdminCaller(ctx); !st) return zb::Fail(st.error());
  const std::string kind(zb::TrimSpace(req.Kind));
  if (kind.empty()) return zb::Fail(fmt::format("{}: {}", kOp, msg::kKindRequired));
  if (IsBuiltinAgentKind(kind)) {
    return zb::Fail(fmt::format("{}: built-in agent kind {} cannot be deleted", kOp, zb::Quote(kind)));
  }
  // Every entry counts, whatever its load or deletion state.
  int users = 0;
  // Counts in a copy of the registry. Agents are not deleted along with the kind; a single
  // remaining entry is enough to refuse the call.
  for (const domain::AgentRef& a : sources_.Registry()) {
    if (a.AgentKind == kind) ++users;
  }
  if (users > 0) {
    return zb::Fail(
        fmt::format("{}: {} live agent(s) still use kind {}; delete them first", kOp, users, zb::Quote(kind)));
  }
  // An unknown kind shows up only here, after the count, so a kind missing from the list but still
  // named by agents gets the message about its users instead.
  if (!core_.EraseKindConfig(kind)) return zb::Fail(fmt::format("{}: unknown agent kind {}", kOp, zb::Quote(kind)));
  sources_.SaveKinds();
  return domain::WorkspaceDeleteAgentKindResp{.Kind = kind, .Removed = true};
}

// The handlers capture this wing by pointer, so it must outlive the map. The three editing
// handlers pass the caller's context on for the administrator check; the reading ones drop it.
void KindsWing::AddHandlers(HandlerMap& h) {
  h.emplace("workspace.list_agent_kinds", [this](const wa::PureContextPtr&) -> domain::WorkspaceListAgentKindsResp {
    return HandleListAgentKinds();
  });
  h.emplace("workspace.list_agent_kind_configs",
            [this](const wa::PureContextPtr&) -> domain::WorkspaceListAgentKindConfigsResp {
              return HandleListAgentKindConfigs();
            });
  h.emplace(
      "workspace.get_agent_kind_config",
      [this](const wa::PureContextPtr&, domain::WorkspaceGetAgentKindConfigReq req) -> Result<domain::AgentKindConfig> {
        return HandleGetAgentKindConfig(req);
      });
  h.emplace("workspace.save_agent_kind_config",
            [this](const wa::PureContextPtr& c, domain::WorkspaceSaveAgentKindConfigReq req)
                -> Result<domain::AgentKindConfig> { return HandleSaveAgentKindConfig(c, req); });
  h.emplace("workspace.create_agent_kind",
            [this](const wa::PureContextPtr& c, domain::WorkspaceCreateAgentKindReq req)
                -> Result<domain::WorkspaceCreateAgentKindResp> { return HandleCreateAgentKind(c, req); });
  h.emplace("workspace.delete_agent_kind",
            [this](const wa::PureContextPtr& c, domain::WorkspaceDeleteAgentKindReq req)
                -> Result<domain::WorkspaceDeleteAgentKindResp> { return HandleDeleteAgentKind(c, req); });
}

// Tests the name only. Seeding also requires the stored entry to be system-managed before it drops
// a kind.
bool IsRetiredSystemKind(std::string_view kind) {
  return std::find(kRetiredSystemKinds.begin(), kRetiredSystemKinds.end(), kind) != kRetiredSystemKinds.end();
}

}  // namespace quillnest::workspace
