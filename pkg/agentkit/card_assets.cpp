// Card files: front matter (YAML between "---" markers) and body, read into
// CardAsset, and the views over the whole set.
#include "pkg/agentkit/card_assets.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "pkg/version/buildinfo.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::agentkit {
namespace {

using zarvo::base::Error;
using zarvo::base::Quote;
using zarvo::base::Result;
using zarvo::schema::Any;

constexpr std::string_view kCardsRoot = "builtin/cards/";
constexpr std::string_view kBundlePrefix = "builtin:bundle:";
constexpr std::string_view kModePrefix = "builtin:mode:";
constexpr std::string_view kSkillPrefix = "skill:";
constexpr std::string_view kProfilePrefix = "prompt:profile:";
constexpr std::string_view kFragmentPrefix = "prompt:fragment:";

std::string ReplaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// YAML scalars -------------------------------------------------------------
//
// yaml-cpp leaves plain scalars untyped; they are resolved here the way the
// YAML core schema does (null, booleans, integers, floats, else text), while
// quoted scalars are always text.

bool IsNullText(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

std::optional<bool> BoolText(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::int64_t> IntText(std::string_view v) {
  std::string s(v);
  std::erase(s, '_');
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    base = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    const char c = s[k];
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : c >= '0' && c < static_cast<char>('0' + std::min(base, 10));
    if (!ok) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(s.c_str() + i, &end, base);
  if (errno != 0) return std::nullopt;
  if (negative) {
    if (magnitude > 9223372036854775808ULL) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > 9223372036854775807ULL) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> FloatText(std::string_view v) {
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF") return HUGE_VAL;
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return -HUGE_VAL;
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::nan("");
  // Digits with at most one point and an optional exponent.
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digits = true;
    } else if (v[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (i >= v.size()) return std::nullopt;
    for (; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
    }
  }
  if (i != v.size()) return std::nullopt;
  return std::strtod(std::string(v).c_str(), nullptr);
}

bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

// The YAML tag of a node as error texts name it ("!!str", "!!map", ...).
std::string ShortTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return "!!null";
    case YAML::NodeType::Scalar: break;
  }
  if (IsQuoted(n)) return "!!str";
  const std::string& v = n.Scalar();
  if (IsNullText(v)) return "!!null";
  if (BoolText(v)) return "!!bool";
  if (IntText(v)) return "!!int";
  if (FloatText(v)) return "!!float";
  return "!!str";
}

Any ToAny(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Any();
    case YAML::NodeType::Sequence: {
      std::vector<Any> list;
      for (const YAML::Node& item : n) list.push_back(ToAny(item));
      return Any(std::move(list));
    }
    case YAML::NodeType::Map: {
      std::map<std::string, Any> map;
      for (const auto& kv : n) {
        // Keys are read as their text; a key that is itself a collection
        // has none and is skipped.
        if (!kv.first.IsScalar()) continue;
        map[kv.first.Scalar()] = ToAny(kv.second);
      }
      return Any(std::move(map));
    }
    case YAML::NodeType::Scalar: break;
  }
  const std::string& v = n.Scalar();
  if (IsQuoted(n)) return Any(v);
  if (IsNullText(v)) return Any();
  if (auto b = BoolText(v)) return Any(*b);
  if (auto i = IntText(v)) return Any(zarvo::schema::Int(*i));
  if (auto f = FloatText(v)) return Any(*f);
  return Any(v);
}

// Front matter -------------------------------------------------------------

struct FrontMatter {
  std::string id, type, title, name, description;
  std::vector<std::string> tags;
  std::optional<CardData> data;
};

// A decoding mismatch, worded as YAML decoders word it.
Error UnmarshalError(const YAML::Node& n, std::string_view into) {
  std::string what = ShortTag(n);
  if (n.IsScalar()) what += " `" + n.Scalar() + "`";
  return Error(
      fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", n.Mark().line + 1, what, into));
}

// A text key takes any scalar's text; null leaves it empty.
std::optional<Error> ReadText(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return std::nullopt;
  if (!n.IsScalar()) return UnmarshalError(n, "string");
  out = n.Scalar();
  return std::nullopt;
}

Result<FrontMatter> DecodeFrontMatter(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(std::string("yaml: ") + e.what()));
  }
  FrontMatter fm;
  if (root.IsNull() || !root.IsDefined()) return fm;
  if (!root.IsMap()) return std::unexpected(UnmarshalError(root, "the card front matter"));
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    std::optional<Error> err;
    if (key == "id") {
      err = ReadText(v, fm.id);
    } else if (key == "type") {
      err = ReadText(v, fm.type);
    } else if (key == "title") {
      err = ReadText(v, fm.title);
    } else if (key == "name") {
      err = ReadText(v, fm.name);
    } else if (key == "description") {
      err = ReadText(v, fm.description);
    } else if (key == "tags") {
      if (v.IsNull()) continue;
      if (!v.IsSequence()) return std::unexpected(UnmarshalError(v, "[]string"));
      for (const YAML::Node& item : v) {
        std::string tag;
        if ((err = ReadText(item, tag))) break;
        fm.tags.push_back(std::move(tag));
      }
    } else if (key == "data") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return std::unexpected(UnmarshalError(v, "map[string]interface {}"));
      Any data = ToAny(v);
      fm.data = std::move(*data.Get<std::map<std::string, Any>>());
    }
    if (err) return std::unexpected(*err);
  }
  return fm;
}

// Data values --------------------------------------------------------------

const Any* Find(const CardData& data, std::string_view key) {
  auto it = data.find(std::string(key));
  return it == data.end() ? nullptr : &it->second;
}

std::string TextOf(const CardData& data, std::string_view key) {
  const Any* v = Find(data, key);
  const std::string* s = v ? v->Get<std::string>() : nullptr;
  return s ? *s : std::string();
}

bool FlagOf(const CardData& data, std::string_view key) {
  const Any* v = Find(data, key);
  const bool* b = v ? v->Get<bool>() : nullptr;
  return b && *b;
}

// An integer, or a floating-point number truncated toward zero; else 0.
std::int64_t IntegerOf(const CardData& data, std::string_view key) {
  const Any* v = Find(data, key);
  if (!v) return 0;
  if (const auto* i = v->Get<zarvo::schema::Int>()) return *i;
  if (const auto* d = v->Get<double>()) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  return 0;
}

const std::map<std::string, Any>* MapOf(const Any& v) { return v.Get<std::map<std::string, Any>>(); }

std::vector<std::string> TextList(const CardData& data, std::string_view key) {
  std::vector<std::string> out;
  const Any* v = Find(data, key);
  const auto* list = v ? v->Get<std::vector<Any>>() : nullptr;
  if (!list) return out;
  for (const Any& item : *list) {
    if (const auto* s = item.Get<std::string>()) out.push_back(*s);
  }
  return out;
}

// Card ids of a "requires" or "dependencies" list: plain ids, or maps with
// an "id" text.
void AppendCardIDs(const CardData& data, std::string_view key, std::vector<std::string>& out) {
  const Any* v = Find(data, key);
  const auto* list = v ? v->Get<std::vector<Any>>() : nullptr;
  if (!list) return;
  for (const Any& item : *list) {
    if (const auto* s = item.Get<std::string>()) {
      out.push_back(*s);
    } else if (const auto* m = MapOf(item)) {
      const Any* id = Find(*m, "id");
      if (const auto* s = id ? id->Get<std::string>() : nullptr) out.push_back(*s);
    }
  }
}

std::optional<ForkDecl> ForkOf(const CardData& data) {
  const Any* v = Find(data, "fork");
  const auto* m = v ? MapOf(*v) : nullptr;
  if (!m) return std::nullopt;
  ForkDecl fork{.ToolName = TextOf(*m, "toolName"),
                .ChildKind = TextOf(*m, "childKind"),
                .Description = TextOf(*m, "description"),
                .MaxIterations = IntegerOf(*m, "maxIterations")};
  if (fork.ToolName.empty() || fork.ChildKind.empty()) return std::nullopt;
  return fork;
}

std::optional<CardVisual> VisualOf(const CardData& data) {
  const Any* v = Find(data, "visual");
  const auto* m = v ? MapOf(*v) : nullptr;
  if (!m) return std::nullopt;
  CardVisual visual{.Icon = TextOf(*m, "icon"),
                    .Accent = TextOf(*m, "accent"),
                    .Emphasis = TextOf(*m, "emphasis"),
                    .Color = TextOf(*m, "color"),
                    .Background = TextOf(*m, "background"),
                    .Border = TextOf(*m, "border"),
                    .Size = IntegerOf(*m, "size")};
  if (visual.Icon.empty() && visual.Accent.empty() && visual.Emphasis.empty() && visual.Color.empty() &&
      visual.Background.empty() && visual.Border.empty() && visual.Size == 0) {
    return std::nullopt;
  }
  return visual;
}

// The id a card without one gets from its path.
std::string DerivedID(std::string_view path) {
  std::string_view rel = path;
  if (rel.starts_with(kCardsRoot)) rel.remove_prefix(kCardsRoot.size());
  if (rel.ends_with(".md")) rel.remove_suffix(3);
  if (rel == "mode/goal-mode") return "builtin:mode:goal";
  if (const std::size_t slash = rel.find('/'); slash != std::string_view::npos) {
    const std::string_view folder = rel.substr(0, slash);
    const std::string rest(rel.substr(slash + 1));
    if (folder == "skills") return std::string(kSkillPrefix) + ReplaceAll(rest, '/', '-');
    if (folder == "fragments") return std::string(kFragmentPrefix) + ReplaceAll(rest, '/', '-');
    if (folder == "agent-roles") return std::string(kProfilePrefix) + "project." + ReplaceAll(rest, '/', '.');
  }
  return "builtin:" + ReplaceAll(std::string(rel), '/', ':');
}

std::string BaseNameWithoutExtension(std::string_view path) {
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (const std::size_t dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

}  // namespace

Result<CardAsset> ParseCardAsset(std::string_view path, std::string_view text) {
  CardAsset card;
  card.Path = path;
  card.Body = text;
  card.Raw = text;
  if (text.starts_with("---")) {
    // The front matter ends at the next "---" anywhere, not only at a line
    // start: a value holding "---" ends it early.
    const std::size_t end = text.find("---", 3);
    if (end == std::string_view::npos) return std::unexpected(Error(std::string(kErrUnterminatedFrontMatter)));
    auto fm = DecodeFrontMatter(text.substr(3, end - 3));
    if (!fm) return std::unexpected(fm.error());
    card.Title = fm->id;
    card.BuiltinTitle = fm->title.empty() ? fm->name : fm->title;
    card.Tags = std::move(fm->tags);
    card.Type = fm->type;
    if (fm->data) card.Data = std::move(*fm->data);

    const CardData& d = card.Data;
    card.Source = TextOf(d, "source");
    card.Storage = TextOf(d, "storage");
    card.Visibility = TextOf(d, "visibility");
    card.Protected = FlagOf(d, "protected");
    card.Editable = FlagOf(d, "editable");
    card.Deletable = FlagOf(d, "deletable");
    card.Icon = TextOf(d, "icon");
    card.Visual = VisualOf(d);
    card.Tools = TextList(d, "tools");
    AppendCardIDs(d, "requires", card.Dependencies);
    AppendCardIDs(d, "dependencies", card.Dependencies);
    card.Fork = ForkOf(d);
    card.ModeManaged = FlagOf(d, "modeManaged");
    card.LifecycleManaged = FlagOf(d, "lifecycleManaged");
    card.Flow = TextOf(d, "flow");
    if (!fm->description.empty()) card.Data["description"] = Any(fm->description);
    card.Body = zarvo::base::TrimSpace(text.substr(end + 3));
  }
  if (card.Title.empty()) card.Title = DerivedID(path);
  if (card.BuiltinTitle.empty()) card.BuiltinTitle = BaseNameWithoutExtension(path);
  return card;
}

Result<std::vector<CardAsset>> LoadCardAssets(std::span<const EmbeddedFile> files) {
  std::vector<const EmbeddedFile*> walk;
  for (const EmbeddedFile& f : files) {
    if (f.Path.starts_with(kCardsRoot) && f.Path.ends_with(".md")) walk.push_back(&f);
  }
  std::sort(walk.begin(), walk.end(), [](const auto* a, const auto* b) { return a->Path < b->Path; });

  std::vector<CardAsset> cards;
  std::set<std::string, std::less<>> seen;
  for (const EmbeddedFile* f : walk) {
    auto card = ParseCardAsset(f->Path, f->Text);
    if (!card) {
      return std::unexpected(Error::Wrap(fmt::format("card asset {}: {}", f->Path, card.error().Text()), card.error()));
    }
    if (!seen.insert(card->Title).second) {
      return std::unexpected(Error("duplicate card asset id " + Quote(card->Title)));
    }
    cards.push_back(std::move(*card));
  }
  std::sort(cards.begin(), cards.end(), [](const CardAsset& a, const CardAsset& b) { return a.Title < b.Title; });
  for (const CardAsset& c : cards) {
    std::string_view expected;
    if (c.Title.starts_with(kBundlePrefix)) expected = "bundle";
    if (c.Title.starts_with(kModePrefix)) expected = "mode";
    if (!expected.empty() && c.Type != expected) {
      return std::unexpected(
          Error(fmt::format("builtin card {}: frontmatter type {} mismatches ID prefix (expected {})", Quote(c.Title),
                            Quote(c.Type), expected)));
    }
  }
  return cards;
}

// The embedded tree never changes while the process runs, so it is parsed
// once: a turn's tool surface reads the cards several times, and the YAML
// parse was most of its cost. Readers share the parsed cards.
const Result<std::vector<CardAsset>>& CardAssets() {
  static zarvo::base::NoDestructor<Result<std::vector<CardAsset>>> parsed(LoadCardAssets(EmbeddedAssets()));
  return *parsed;
}

// A copy of its own, for a caller that changes or keeps the cards.
Result<std::vector<CardAsset>> LoadCardAssets() { return CardAssets(); }

namespace {

// The cards of `all` whose ids are on kBuiltinCardIDs.
Result<std::vector<CardAsset>> KeepBuiltin(std::vector<CardAsset> all) {
  const std::set<std::string_view> wanted(kBuiltinCardIDs.begin(), kBuiltinCardIDs.end());
  std::vector<CardAsset> kept;
  for (CardAsset& c : all) {
    if (wanted.contains(c.Title)) kept.push_back(std::move(c));
  }
  if (kept.size() != wanted.size()) {
    return std::unexpected(Error(fmt::format("builtin card assets={} want={}", kept.size(), wanted.size())));
  }
  return kept;
}

}  // namespace

Result<std::vector<CardAsset>> LoadBuiltinAssets(std::span<const EmbeddedFile> files) {
  auto all = LoadCardAssets(files);
  if (!all) return std::unexpected(all.error());
  return KeepBuiltin(std::move(*all));
}

// Parsed once per process, as the whole tree is: every agent's start and
// every spawn read these cards, and parsing them again each time was the
// largest part of an agent's creation.
const Result<std::vector<CardAsset>>& BuiltinAssets() {
  static zarvo::base::NoDestructor<Result<std::vector<CardAsset>>> parsed([]() -> Result<std::vector<CardAsset>> {
    auto all = LoadCardAssets();
    if (!all) return std::unexpected(all.error());
    return KeepBuiltin(std::move(*all));
  }());
  return *parsed;
}

Result<std::vector<CardAsset>> LoadBuiltinAssets() { return BuiltinAssets(); }

Result<std::vector<SkillAsset>> LoadSkillAssets() {
  const auto& all = CardAssets();
  if (!all) return std::unexpected(all.error());
  std::vector<SkillAsset> skills;
  for (const CardAsset& c : *all) {
    if (!c.Title.starts_with(kSkillPrefix)) continue;
    skills.push_back({c.Title.substr(kSkillPrefix.size()), c.Body, c.Raw});
  }
  return skills;
}

Result<std::vector<BuiltinPromptCard>> BuiltinPromptCards() {
  const auto& all = CardAssets();
  if (!all) return std::unexpected(all.error());
  std::vector<BuiltinPromptCard> prompts;
  for (const CardAsset& c : *all) {
    if (!c.Title.starts_with(kProfilePrefix) && !c.Title.starts_with(kFragmentPrefix)) continue;
    prompts.push_back({.Title = c.Title,
                       .BuiltinTitle = c.BuiltinTitle,
                       .Body = c.Body,
                       .Scope = TextOf(c.Data, "scope"),
                       .Role = TextOf(c.Data, "role"),
                       .Priority = static_cast<std::int32_t>(IntegerOf(c.Data, "priority"))});
  }
  return prompts;
}

Result<std::vector<BuiltinModeCard>> BuiltinModeCards() {
  const auto& builtin = BuiltinAssets();
  if (!builtin) return std::unexpected(builtin.error());
  std::vector<BuiltinModeCard> modes;
  for (const CardAsset& c : *builtin) {
    if (c.Type != "mode" || !c.Title.starts_with(kModePrefix) || c.Title.size() == kModePrefix.size()) continue;
    modes.push_back({c.Title, c.Title.substr(kModePrefix.size()), c.BuiltinTitle, c.Icon});
  }
  std::sort(modes.begin(), modes.end(),
            [](const BuiltinModeCard& a, const BuiltinModeCard& b) { return a.Name < b.Name; });
  return modes;
}

// Slash matching ------------------------------------------------------------

namespace {

std::vector<std::string_view> Fields(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(separators, i);
    if (i == std::string_view::npos) break;
    std::size_t j = s.find_first_of(separators, i);
    if (j == std::string_view::npos) j = s.size();
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string Join(std::span<const std::string_view> words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// The slug and the slug without hyphens; none for an empty slug.
std::vector<std::string> MatchKeys(std::string_view text) {
  std::string slug = SlashSlug(text);
  if (slug.empty()) return {};
  std::string bare = slug;
  std::erase(bare, '-');
  return {std::move(slug), std::move(bare)};
}

}  // namespace

std::string SlashSlug(std::string_view text) {
  std::string lower(zarvo::base::TrimSpace(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Join(Fields(lower, " \t\r\n_"), "-");
}

BundleMatch ResolveBuiltinBundle(std::string_view name, std::string_view args) {
  name = zarvo::base::TrimSpace(name);
  args = zarvo::base::TrimSpace(args);
  if (name.empty()) return {};
  const auto& cards = BuiltinAssets();
  if (!cards) return {};

  struct Candidate {
    std::string id;
    std::vector<std::string> keys;
  };
  std::vector<Candidate> bundles;
  for (const CardAsset& c : *cards) {
    if (c.Type != "bundle" || !c.Title.starts_with(kBundlePrefix)) continue;
    Candidate cand{c.Title, MatchKeys(std::string_view(c.Title).substr(kBundlePrefix.size()))};
    for (std::string& k : MatchKeys(c.BuiltinTitle)) cand.keys.push_back(std::move(k));
    bundles.push_back(std::move(cand));
  }

  const std::string line = std::string(name) + " " + std::string(args);
  const std::vector<std::string_view> words = Fields(line, " \t\r\n\f\v");
  for (std::size_t n = words.size(); n >= 1; --n) {
    const std::vector<std::string> keys = MatchKeys(Join(std::span(words).first(n), " "));
    if (keys.empty()) continue;
    for (const Candidate& b : bundles) {
      for (const std::string& k : keys) {
        if (std::find(b.keys.begin(), b.keys.end(), k) != b.keys.end()) {
          return {b.id, std::string(zarvo::base::TrimSpace(Join(std::span(words).subspan(n), " "))), true};
        }
      }
    }
  }
  return {};
}

bool IsReadOnlyAgentKind(std::string_view kind) {
  return kind == "explorer" || kind == "scout" || kind == "dreamer" || kind == "reviewer";
}

bool IsDevOnlyBundle(std::string_view card_id, bool dev_build) {
  if (dev_build) return false;
  return std::find(kDevOnlyBundleIDs.begin(), kDevOnlyBundleIDs.end(), card_id) != kDevOnlyBundleIDs.end();
}

bool IsDevOnlyBundle(std::string_view card_id) { return IsDevOnlyBundle(card_id, version::IsDev()); }

}  // namespace quillnest::agentkit
