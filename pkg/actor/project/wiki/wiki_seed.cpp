// Built-in card rendering and the seeding of a project's store.
#include "pkg/actor/project/wiki/wiki_seed.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore.h"
#include "pkg/agentkit/card_assets.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zs = zarvo::schema;
namespace zb = zarvo::base;

namespace {

using AnyMap = std::map<std::string, zs::Any>;

// Renders built-in cards as front matter text and brings a project's store back in line with them.
// SeedBuiltinCardStore drives the work: it deletes retired ids, strips reserved tags from ordinary
// cards, writes the built-in cards, and then either removes or writes the prompt and skill cards,
// depending on its flag. Rendering runs from FormatBuiltinCard through ToCardRecord to a record
// whose raw text is compared with the stored text, so a change to the format makes seeding rewrite
// cards. The prompt and skill lists are built once, on first use, and shared from then on.
constexpr std::array<std::string_view, 15> kRetiredCardIDs = {
    "__builtin_system__",      "__builtin_goal__",           "__builtin_kanban__",       "__builtin_automation__",
    "__builtin_plan__",        "__builtin_kanban_backlog__", "__builtin_kanban_todo__",  "__builtin_kanban_doing__",
    "__builtin_kanban_done__", "__builtin_kanban_blocked__", "__builtin_knowledge__",    "__builtin_toc__",
    "__builtin_summary__",     "__builtin_constraints__",    "__builtin_project_info__",
};
// Deleted only in the system project, before the current prompt cards are written.
constexpr std::array<std::string_view, 2> kRetiredPromptCardIDs = {"prompt:fragment:builtin-dao-primer",
                                                                   "prompt:profile:project.warden"};

// Gives "[a, b]" for two items and "[]" for none, so an empty tags or list line still carries its
// brackets.
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// The bare word has to match whole, while the reserved prefix matches whatever follows it:
// "builtins" stays a user's tag, "__builtin_x" does not.
bool IsBuiltinTag(std::string_view tag) { return tag == "builtin" || tag.starts_with(cards::kBuiltinIDPrefix); }

// Being noreturn, it lets the callers dereference their result right after the error check.
[[noreturn]] void BrokenAssets(const zb::Error& e) {
  std::fprintf(stderr, "fatal: embedded card assets: %s\n", e.Text().c_str());
  std::abort();
}

// The description line of an asset's front matter, quotes and brackets
// taken off; the last such line wins.
std::string AssetDescription(std::string_view text) {
  if (!text.starts_with("---")) return {};
  // The search starts at 3 to step over the opening dashes, which would otherwise be found as the
  // closing ones.
  const std::size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return {};
  std::string out;
  std::string_view block = text.substr(3, close - 3);
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = zb::TrimSpace(block.substr(0, nl));
    // The block moves on before any continue below, so skipped lines cannot stall the loop. After
    // the last line, which has no line feed, it becomes empty and the loop ends.
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    // Only the first colon splits the line, so "description: a: b" gives "a: b".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || zb::TrimSpace(line.substr(0, colon)) != "description") continue;
    std::string_view value = zb::TrimSpace(line.substr(colon + 1));
    // Runs of these characters go from both ends, in any mix, while those inside stay: "Does
    // [things]" in quotes becomes Does [things, because the closing bracket stands next to the
    // closing quote.
    while (!value.empty() && (value.front() == '[' || value.front() == ']' || value.front() == '"')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '[' || value.back() == ']' || value.back() == '"'))
      value.remove_suffix(1);
    out = std::string(value);
  }
  return out;
}

// Every text is checked like any other before it is written; a built-in
// text the check refuses (a fault of the program) is left unwritten.
void SaveChecked(cards::CardStore& store, cards::CardRecord& card) {
  if (ValidateCard(card.Title, card.Raw)) (void)store.Save(card);
}

// Saves the rendering when the store has no readable card, and again with
// the stored list when the stored text differs.
void SeedOne(cards::CardStore& store, const BuiltinCard& card) {
  cards::CardRecord rendered = ToCardRecord(card);
  zb::Result<cards::CardRecord> stored = store.Get(card.Title);
  if (!stored) {
    SaveChecked(store, rendered);
    return;
  }
  // Equal text means no write, so a start with nothing to repair leaves the card untouched.
  if (stored->Raw == rendered.Raw) return;
  BuiltinCard keep = card;
  // The list is the one part of a built-in card that survives a start. A stored toc with list [a,
  // b] and an added body is written back with [a, b] and the defined body.
  keep.List = stored->List;
  cards::CardRecord again = ToCardRecord(keep);
  SaveChecked(store, again);
}

void MigrateStripBuiltinTags(cards::CardStore& store) {
  zb::Result<std::vector<cards::CardRecord>> all = store.List();
  // A store that cannot be listed skips this step without stopping the seeding.
  if (!all) return;
  for (cards::CardRecord& card : *all) {
    if (IsSystemCardID(card.Title)) continue;
    bool tagged = false;
    // The decoded tags decide whether the text is worth rewriting, so cards without reserved tags
    // are not parsed again.
    for (const std::string& t : card.Tags) tagged = tagged || IsBuiltinTag(t);
    if (!tagged) continue;
    std::string text = StripBuiltinTagsFromRaw(card.Raw);
    // Skips the write when stripping changed nothing, as with text that has no front matter.
    if (text == card.Raw) continue;
    // A write is checked like any other; a card that would not pass stays.
    if (!ValidateCard(card.Title, text)) continue;
    card.Raw = std::move(text);
    (void)store.Save(card);
  }
}

// Deletes the built-in prompt and skill cards from an ordinary project while leaving the user's
// own. A card goes when its metadata marks it protected or when its id is that of a built-in
// skill.
void RemoveSystemCards(cards::CardStore& store) {
  zb::Result<std::vector<cards::CardRecord>> all = store.List();
  if (!all) return;
  for (const cards::CardRecord& card : *all) {
    const std::string& id = card.Title;
    // Ids outside these two prefixes are never deleted here, even when their metadata says
    // protected.
    if (!id.starts_with("prompt:") && !id.starts_with(cards::kSkillIDPrefix)) continue;
    bool remove = CardMetadata(card).is_protected;
    // Matching by id also catches a stored copy that has lost its protected mark. A skill the user
    // made under another id, such as "skill:mine", matches neither test and stays.
    for (const BuiltinCard& skill : BuiltinSkillCards()) remove = remove || skill.Title == id;
    if (remove) (void)store.Delete(id);
  }
}

}  // namespace

// Every result brings its own leading space or line feed, so the caller writes the key and colon
// with nothing after them. A filled map starts on a new line: {accent: slate} at four spaces gives
// a line feed, four spaces and "accent: slate".
std::string FormatBuiltinDataValue(const zs::Any& value, std::string_view indent) {
  if (const auto* s = value.Get<std::string>()) return " " + *s;
  if (const auto* b = value.Get<bool>()) return *b ? " true" : " false";
  if (const auto* m = value.Get<AnyMap>()) {
    if (m->empty()) return " {}";
    std::string out;
    // Each nested map goes two spaces deeper than the keys that hold it.
    const std::string deeper = std::string(indent) + "  ";
    for (const auto& [k, v] : *m) out += "\n" + std::string(indent) + k + ":" + FormatBuiltinDataValue(v, deeper);
    return out;
  }
  if (const auto* i = value.Get<zs::Int>()) return fmt::format(" {}", i->v);
  if (const auto* i = value.Get<std::int32_t>()) return fmt::format(" {}", *i);
  if (const auto* i = value.Get<std::int64_t>()) return fmt::format(" {}", *i);
  // A value of a type not tried above leaves only the space after its colon, so a new kind of data
  // needs a branch of its own here.
  return " ";
}

// The order and spelling of these lines matter beyond looks: SeedOne compares the whole text with
// the stored one, so any difference counts as an edit to undo.
std::string FormatBuiltinCard(std::string_view id, const std::vector<std::string>& tags,
                              const std::vector<std::string>& list, const BuiltinCardData& data,
                              std::string_view parent, std::string_view body) {
  std::string out = "---\n";
  out += fmt::format("id: {}\n", id);
  // The type is lifted out of the data into a line of its own, and it still appears in the data
  // block below. A missing, empty or non-string type writes no such line.
  if (auto it = data.find("type"); it != data.end()) {
    if (const auto* t = it->second.Get<std::string>(); t && !t->empty()) out += fmt::format("type: {}\n", *t);
  }
  out += fmt::format("tags: {}\n", Bracketed(tags));
  out += fmt::format("list: {}\n", Bracketed(list));
  out += fmt::format("created: \"{}\"\n", kBuiltinCardTime);
  out += fmt::format("modified: \"{}\"\n", kBuiltinCardTime);
  if (!parent.empty()) out += fmt::format("parent: {}\n", parent);
  if (!data.empty()) {
    out += "data:\n";
    // Data keys sit at two spaces, so maps inside them begin at four.
    for (const auto& [k, v] : data) out += fmt::format("  {}:{}\n", k, FormatBuiltinDataValue(v, "    "));
  }
  out += "---\n\n";
  out += body;
  return out;
}

// Raw comes from decoding the rendered text. The fields set below are then taken from the
// definition itself, so they do not depend on how the decoder reads that text.
cards::CardRecord ToCardRecord(const BuiltinCard& card) {
  cards::CardRecord r = cards::DecodeCard(
      card.Title, FormatBuiltinCard(card.Title, card.Tags, card.List, card.Data, card.Parent, card.Body));
  r.Title = card.Title;
  r.Tags = card.Tags;
  r.List = card.List;
  r.Parent = card.Parent;
  r.Body = card.Body;
  r.Created = std::string(kBuiltinCardTime);
  r.Modified = std::string(kBuiltinCardTime);
  // These four stay empty in the record even when the text has a type line.
  r.Type.clear();
  r.Due.clear();
  r.Priority.clear();
  r.Status.clear();
  return r;
}

// The list is built on the first call, once even if several threads call together, and is never
// destroyed, so references to it hold until the program exits.
const std::vector<BuiltinCard>& PromptBuiltinCards() {
  static zb::NoDestructor<std::vector<BuiltinCard>> cards([] {
    zb::Result<std::vector<agentkit::BuiltinPromptCard>> assets = agentkit::BuiltinPromptCards();
    if (!assets) BrokenAssets(assets.error());
    std::vector<BuiltinCard> out;
    for (const agentkit::BuiltinPromptCard& p : *assets) {
      BuiltinCard c;
      c.Title = p.Title;
      // A title starting with "prompt:profile:" is tagged profile; every other prompt card is
      // tagged fragment.
      const std::string_view kind = std::string_view(p.Title).starts_with("prompt:profile:") ? "profile" : "fragment";
      c.Tags = {"component", "prompt", std::string(kind)};
      c.Body = p.Body;
      c.Data = {{"type", zs::Any("prompt")},       {"componentKind", zs::Any("prompt")}, {"source", zs::Any("builtin")},
                {"storage", zs::Any("cardstore")}, {"visibility", zs::Any("component")}, {"scope", zs::Any(p.Scope)},
                {"role", zs::Any(p.Role)},         {"protected", zs::Any(true)},         {"editable", zs::Any(false)},
                {"deletable", zs::Any(false)},     {"priority", zs::Any(p.Priority)}};
      out.push_back(std::move(c));
    }
    return out;
  }());
  return *cards;
}

// The whole asset text becomes the body, its own front matter included, so the rendered card holds
// two such blocks, one after the other. The key "k" gives the title "skill:k".
BuiltinCard BuiltinSkillCard(std::string_view key, std::string_view text) {
  BuiltinCard c;
  c.Title = std::string(cards::kSkillIDPrefix) + std::string(key);
  c.Tags = {"component", "skill"};
  c.Body = std::string(text);
  c.Data = {{"type", zs::Any("skill")},
            {"componentKind", zs::Any("skill")},
            {"source", zs::Any("builtin")},
            {"storage", zs::Any("cardstore")},
            {"visibility", zs::Any("component")},
            {"builtinKey", zs::Any(std::string(key))},
            {"description", zs::Any(AssetDescription(text))},
            {"protected", zs::Any(true)},
            {"editable", zs::Any(false)},
            {"deletable", zs::Any(false)}};
  return c;
}

// Built once like the prompt list, which keeps the call inside RemoveSystemCards' loop cheap after
// the first time.
const std::vector<BuiltinCard>& BuiltinSkillCards() {
  static zb::NoDestructor<std::vector<BuiltinCard>> cards([] {
    zb::Result<std::vector<agentkit::SkillAsset>> assets = agentkit::LoadSkillAssets();
    if (!assets) BrokenAssets(assets.error());
    std::vector<BuiltinCard> out;
    for (const agentkit::SkillAsset& s : *assets) out.push_back(BuiltinSkillCard(s.Title, s.Raw));
    return out;
  }());
  return *cards;
}

// Cuts the front matter into lines, rewrites the tags line and joins them again, so other lines
// and everything from the closing dashes on come back byte for byte.
std::string StripBuiltinTagsFromRaw(std::string_view text) {
  if (!text.starts_with("---")) return std::string(text);
  const std::size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return std::string(text);
  std::string_view block = text.substr(3, close - 3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty pieces are kept: a block of line feed, "id: x", line feed gives "", "id: x" and "", and
  // joining them restores both line feeds.
  while (true) {
    const std::size_t nl = block.find('\n', start);
    lines.emplace_back(block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::string& line : lines) {
    const std::string_view trimmed = zb::TrimSpace(line);
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos || zb::TrimSpace(trimmed.substr(0, colon)) != "tags") continue;
    std::vector<std::string> kept;
    for (std::string& t : cards::ParseTags(zb::TrimSpace(trimmed.substr(colon + 1)))) {
      if (!IsBuiltinTag(t)) kept.push_back(std::move(t));
    }
    // trimmed is a view into line, so the line is overwritten only after its last use. The new
    // text is written afresh, which also evens out the spacing of the tags that stay.
    line = "tags: " + Bracketed(kept);
  }
  std::string out = "---";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += text.substr(close);
  return out;
}

// Looks only among BuiltinCards(), so prompt and skill ids count as other ids unless they are
// listed there too.
std::string EnforceBuiltinTags(std::string_view id, std::string_view text) {
  const BuiltinCard* card = nullptr;
  for (const BuiltinCard& c : BuiltinCards()) {
    if (c.Title == id) {
      card = &c;
      break;
    }
  }
  if (card == nullptr) return std::string(text);
  const std::string line = "tags: " + Bracketed(card->Tags);
  // Compiled once and shared by later calls. It matches a bracketed tags line that starts in the
  // first column.
  static zb::NoDestructor<RE2> tags_line(R"((?m)^tags:\s*\[[^\]]*\]$)");
  std::string out(text);
  if (RE2::PartialMatch(out, *tags_line)) {
    RE2::GlobalReplace(&out, *tags_line, line);
    return out;
  }
  // With no such line, the tags go right after the first line, so "---", "id: x" becomes "---",
  // "tags: [component]", "id: x". Text without a line feed has no place for them and comes back as
  // it was.
  if (const std::size_t nl = out.find('\n'); nl != std::string::npos) out.insert(nl + 1, line + "\n");
  return out;
}

void SeedBuiltinCardStore(cards::CardStore& store, bool system_meta_project) {
  // Retired cards go first, so the tag pass that follows does not spend work on them. An id the
  // store does not hold is no problem, as the result is ignored.
  for (std::string_view id : kRetiredCardIDs) (void)store.Delete(id);
  MigrateStripBuiltinTags(store);
  for (const BuiltinCard& card : BuiltinCards()) SeedOne(store, card);
  if (!system_meta_project) {
    RemoveSystemCards(store);
    return;
  }
  for (std::string_view id : kRetiredPromptCardIDs) (void)store.Delete(id);
  for (const BuiltinCard& card : PromptBuiltinCards()) {
    // Prompt cards are saved at every start without a look at the stored one, so unlike in SeedOne
    // a changed list is not kept.
    cards::CardRecord r = ToCardRecord(card);
    SaveChecked(store, r);
  }
  for (const BuiltinCard& card : BuiltinSkillCards()) {
    SeedOne(store, card);
    std::string legacy = card.Title;
    // Swaps the current prefix for the older one at the front of the title. The old copy is
    // deleted after the new one has been seeded.
    legacy.replace(0, cards::kSkillIDPrefix.size(), cards::kLegacySkillIDPrefix);
    (void)store.Delete(legacy);
  }
}

}  // namespace quillnest::project
