// The built-in cards as the rest of the system reads them: each embedded card
// file parsed into a CardAsset (front matter and body), the set checked, and
// typed views of it (the built-in bundles and modes, the skills, the role
// prompt profiles, the mode list), with the slash-command matching of bundle
// names and the fixed tables over card ids.
//
// Every load reads and parses the embedded files afresh and keeps no cache:
// the results never change while the program runs, so callers that need a
// view often keep their own copy. Nothing here holds shared mutable state;
// any thread may call anything at any time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/agentkit/embedded_assets.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agentkit {

// A card's "data" map as the front matter writes it: text, booleans,
// word-size integers (zarvo::schema::Int), doubles, lists
// (std::vector<Any>), maps (std::map<std::string, Any>) and nil.
using CardData = std::map<std::string, zarvo::schema::Any>;

struct CardVisual {
  std::string Icon;
  std::string Accent;
  std::string Emphasis;
  std::string Color;
  std::string Background;
  std::string Border;
  std::int64_t Size = 0;
};

// A bundle's fork tool: the tool the model calls and the kind of child agent
// it spawns.
struct ForkDecl {
  std::string ToolName;
  std::string ChildKind;
  std::string Description;
  std::int64_t MaxIterations = 0;  // 0: not declared
};

struct CardAsset {
  std::string Path;          // "builtin/cards/mode/goal-mode.md"
  std::string Title;         // the card id
  std::string BuiltinTitle;  // the display title
  std::vector<std::string> Tags;
  std::string Type;  // may be empty
  std::string Source;
  std::string Storage;
  std::string Visibility;
  bool Protected = false;
  bool Editable = false;
  bool Deletable = false;
  std::string Icon;
  std::optional<CardVisual> Visual;
  std::vector<std::string> Tools;
  std::vector<std::string> Dependencies;  // "requires", then "dependencies"
  std::optional<ForkDecl> Fork;
  bool ModeManaged = false;
  bool LifecycleManaged = false;
  std::string Flow;
  CardData Data;  // the whole data map; empty when the card has none
  std::string Body;
  std::string Raw;
};

struct SkillAsset {
  std::string Title;  // the skill name: the card id without "skill:"
  std::string Body;
  std::string Raw;
};

struct BuiltinPromptCard {
  std::string Title;  // the card id
  std::string BuiltinTitle;
  std::string Body;
  std::string Scope;
  std::string Role;
  std::int32_t Priority = 0;
};

struct BuiltinModeCard {
  std::string CardID;
  std::string Name;   // the id without "builtin:mode:"
  std::string Title;  // the display title
  std::string Icon;
};

// The ids of the built-in bundles and modes, in their fixed order. The
// prompt profiles and skills are card files too but not on this list.
inline constexpr std::array<std::string_view, 36> kBuiltinCardIDs = {
    "builtin:bundle:project-wiki",
    "builtin:bundle:workflow-tools",
    "builtin:bundle:debug",
    "builtin:bundle:image-gen",
    "builtin:bundle:image-recognition",
    "builtin:bundle:video-gen",
    "builtin:mode:goal",
    "builtin:mode:workflow",
    "builtin:mode:worktree",
    "builtin:bundle:file-tools",
    "builtin:bundle:git-tools",
    "builtin:bundle:shell-tools",
    "builtin:bundle:ssh-tools",
    "builtin:bundle:planning",
    "builtin:bundle:goal",
    "builtin:bundle:fork-explore",
    "builtin:bundle:fork-review",
    "builtin:bundle:fork-general",
    "builtin:bundle:fork-dream",
    "builtin:bundle:workspace-tools",
    "builtin:bundle:app-tools",
    "builtin:bundle:interface-controls",
    "builtin:bundle:tutor",
    "builtin:bundle:browser-tools",
    "builtin:bundle:browser-use",
    "builtin:bundle:browser-crawl",
    "builtin:bundle:web-search",
    "builtin:bundle:scheduler",
    "builtin:bundle:worktree",
    "builtin:bundle:computeruse-tools",
    "builtin:bundle:coordinator-wearable",
    "builtin:mode:memory",
    "builtin:mode:scheduler",
    "builtin:bundle:bundle-use",
    "builtin:bundle:workbench-attention",
    "builtin:bundle:plugin-dev",
};

// Old card ids and the ids that replaced them, for migrating persisted card
// references and mounts.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCardIDAliases = {{
    {"builtin:bundle:omnibox", "builtin:bundle:interface-controls"},
    {"builtin:prompt:debug", "builtin:bundle:debug"},
    {"skill:frontdesign", "builtin:bundle:interface-controls"},
    {"builtin:bundle:wiremark", "builtin:bundle:interface-controls"},
    {"builtin:bundle:front-design", "builtin:bundle:interface-controls"},
}};

// Bundles only development builds mount.
inline constexpr std::array<std::string_view, 1> kDevOnlyBundleIDs = {"builtin:bundle:coordinator-wearable"};

// Fixed error texts ("%q" is Go-style quoting).
inline constexpr std::string_view kErrUnterminatedFrontMatter = "unterminated YAML frontmatter";

// Parses one card file. `path` is its path in the embedded tree.
zarvo::base::Result<CardAsset> ParseCardAsset(std::string_view path, std::string_view text);

// Every ".md" file under "builtin/cards/" of `files` (default: the embedded
// tree), sorted by id. Fails with "card asset <path>: <cause>", "duplicate
// card asset id %q" or "builtin card %q: frontmatter type %q mismatches ID
// prefix (expected bundle|mode)", and then returns no list. The embedded
// tree is parsed once per process; each call returns a copy.
zarvo::base::Result<std::vector<CardAsset>> LoadCardAssets();
zarvo::base::Result<std::vector<CardAsset>> LoadCardAssets(std::span<const EmbeddedFile> files);

// The embedded tree's cards, as LoadCardAssets() gives them, shared and
// never changed: for readers that look at a few cards or only ask whether
// the tree loaded, and need no copy of every card.
const zarvo::base::Result<std::vector<CardAsset>>& CardAssets();

// The cards whose ids are on kBuiltinCardIDs, in id order; fails with
// "builtin card assets=%d want=%d" unless every listed id has its card.
// The embedded tree's are parsed once per process; each call returns a copy.
zarvo::base::Result<std::vector<CardAsset>> LoadBuiltinAssets();
zarvo::base::Result<std::vector<CardAsset>> LoadBuiltinAssets(std::span<const EmbeddedFile> files);

// The embedded tree's built-in cards, as LoadBuiltinAssets() gives them,
// shared and never changed: for readers that need no copy of their own.
const zarvo::base::Result<std::vector<CardAsset>>& BuiltinAssets();

// The skill cards (ids "skill:<name>"), in id order.
zarvo::base::Result<std::vector<SkillAsset>> LoadSkillAssets();

// The prompt cards (ids "prompt:profile:..." and "prompt:fragment:..."),
// sorted by id.
zarvo::base::Result<std::vector<BuiltinPromptCard>> BuiltinPromptCards();

// The built-in modes, sorted by name.
zarvo::base::Result<std::vector<BuiltinModeCard>> BuiltinModeCards();

// Trimmed, lower-cased, words (split at blanks, tabs, line breaks and
// underscores; a hyphen is no separator) joined with "-": "Fork Explore"
// gives "fork-explore".
std::string SlashSlug(std::string_view text);

struct BundleMatch {
  std::string CardID;  // "builtin:bundle:web-search"
  std::string Rest;    // the argument text the bundle name did not use
  bool Matched = false;
};

// Finds the built-in bundle a slash command names: the longest leading run
// of words of `name` and `args` that matches a bundle's id or display title
// (as a slug, with or without its hyphens) wins, and among bundles the first
// in id order. ("web", "search foo bar") gives ("builtin:bundle:web-search",
// "foo bar", true). A load failure reads as no match.
BundleMatch ResolveBuiltinBundle(std::string_view name, std::string_view args);

// Kinds whose agents only read: "explorer", "scout", "dreamer", "reviewer".
bool IsReadOnlyAgentKind(std::string_view kind);

// Whether the bundle is development-only and this build is not a
// development build; agents then leave it out. The second form takes the
// build channel's verdict explicitly.
bool IsDevOnlyBundle(std::string_view card_id);
bool IsDevOnlyBundle(std::string_view card_id, bool dev_build);

}  // namespace quillnest::agentkit
