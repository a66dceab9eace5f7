// The card data accessors and the derived card metadata.
#include "pkg/actor/project/cardcheck/card_metadata.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/vars.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/timeutil/timeutil.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

using cards::CardRecord;
using cards::DataValue;
using zarvo::base::EqualFoldAscii;
using zarvo::base::TrimSpace;

namespace {

// A null card, a card without a data block and a missing key all give null, so callers treat the
// three alike. The pointer refers into the card's own data map and is good only while that map
// lives unchanged.
const DataValue* Lookup(const CardRecord* card, std::string_view key) {
  if (card == nullptr || !card->Data) return nullptr;
  auto it = card->Data->find(key);
  return it == card->Data->end() ? nullptr : &it->second;
}

// Backslashes and quotes count as strippable along with blanks, so a list that was saved as text
// with escaped quotes still yields bare entries.
bool IsStripped(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\\' || c == '"' ||
         c == '\'';
}

// Only the two ends are trimmed: the piece ` "a b" ` becomes `a b`, with its inner blank kept. The
// result is a view into the caller's text, so it must be copied before that text goes away.
std::string_view StripPiece(std::string_view s) {
  while (!s.empty() && IsStripped(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsStripped(s.back())) s.remove_suffix(1);
  return s;
}

// Converts a data value for a list item, recursing through mappings; list entries are plain texts
// and need no recursion. The two list kinds stay distinct: a flow list becomes a vector of Any, a
// string list a vector of strings, so a reader has to ask for the matching type.
zarvo::schema::Any ToAny(const DataValue& v) {
  switch (v.kind) {
    case DataValue::Kind::kString: return zarvo::schema::Any(v.text);
    case DataValue::Kind::kBool: return zarvo::schema::Any(v.boolean);
    case DataValue::Kind::kFlowList: {
      std::vector<zarvo::schema::Any> items;
      for (const std::string& item : v.items) items.emplace_back(item);
      return zarvo::schema::Any(std::move(items));
    }
    case DataValue::Kind::kStringList: return zarvo::schema::Any(v.items);
    case DataValue::Kind::kMap: {
      std::map<std::string, zarvo::schema::Any> m;
      for (const auto& [k, e] : *v.map) m.emplace(k, ToAny(e));
      return zarvo::schema::Any(std::move(m));
    }
  }
  // Reached only for a kind the switch does not name; such a value becomes an empty Any.
  return {};
}

// The list-item counterpart of CardDataString: a missing key, a value that is not a string and a
// blank string all come back as "", which lets the caller chain defaults with a plain empty()
// test.
std::string ItemDataString(const domain::DadaVaveListItem& item, std::string_view key) {
  auto it = item.Data.find(std::string(key));
  if (it == item.Data.end()) return {};
  const std::string* s = it->second.Get<std::string>();
  return s == nullptr ? std::string() : std::string(TrimSpace(*s));
}

// Returns a pointer so that an explicit false can be told from no boolean at all. The text "true"
// does not count here and gives null.
const bool* ItemDataBool(const domain::DadaVaveListItem& item, std::string_view key) {
  auto it = item.Data.find(std::string(key));
  return it == item.Data.end() ? nullptr : it->second.Get<bool>();
}

}  // namespace

domain::DadaVaveListItem CardToListItem(const CardRecord& card) {
  CardMeta meta = CardMetadata(card);
  domain::DadaVaveListItem item;
  item.ID = card.Title;
  item.Type = meta.type;
  item.Source = meta.source;
  item.Storage = meta.storage;
  item.Visibility = meta.visibility;
  // Keeps the first occurrence of each tag and the original order: a, b, a becomes a, b. The
  // comparison is exact, so tags that differ only in case both stay.
  for (const std::string& tag : card.Tags) {
    if (std::find(item.Tags.begin(), item.Tags.end(), tag) == item.Tags.end()) item.Tags.push_back(tag);
  }
  item.List = card.List;
  item.Created = timeutil::ToLocalISO(card.Created);
  item.Modified = timeutil::ToLocalISO(card.Modified);
  item.Due = timeutil::ToLocalISO(card.Due);
  item.Protected = meta.is_protected;
  item.Editable = meta.editable;
  item.Deletable = meta.deletable;
  item.Priority = card.Priority;
  item.Status = card.Status;
  item.Parent = card.Parent;
  // The whole data block is copied, including the keys CardMetadata has just read. The item's Type
  // can therefore differ from its Data entry "type", because the former is normalised and prefers
  // the card's own type.
  if (card.Data) {
    for (const auto& [k, v] : *card.Data) item.Data.emplace(k, ToAny(v));
  }
  item.Standalone = card.Standalone;
  item.Raw = card.Raw;
  return item;
}

// The steps depend on their order: data fills a gap before the fixed default does, and protection
// must be settled before the editable and deletable flags, whose defaults are its negation.
void NormalizeExternalCardMetadata(domain::DadaVaveListItem& item) {
  if (item.Type.empty()) item.Type = ItemDataString(item, "type");
  // The visibility constant is borrowed here for the type, as both are the text "wiki"; changing
  // that constant would change this default type too.
  if (item.Type.empty()) item.Type = std::string(kVisibilityWiki);
  if (item.Source.empty()) item.Source = ItemDataString(item, "source");
  if (item.Source.empty()) item.Source = "external";
  if (item.Storage.empty()) item.Storage = "external";
  if (item.Visibility.empty()) item.Visibility = std::string(kVisibilityComponent);
  // Data can add protection but not lift it: an item that arrives protected stays so even when its
  // data says false.
  if (!item.Protected) {
    if (const bool* b = ItemDataBool(item, "protected")) item.Protected = *b;
  }
  // Whatever the provider put into the two flags is overwritten. A protected item whose data holds
  // only editable = true ends up editable but not deletable.
  const bool* editable = ItemDataBool(item, "editable");
  item.Editable = editable != nullptr ? *editable : !item.Protected;
  const bool* deletable = ItemDataBool(item, "deletable");
  item.Deletable = deletable != nullptr ? *deletable : !item.Protected;
}

std::string CardDataString(const CardRecord* card, std::string_view key) {
  const DataValue* v = Lookup(card, key);
  if (v == nullptr || v->kind != DataValue::Kind::kString) return {};
  return std::string(TrimSpace(v->text));
}

bool CardDataBool(const CardRecord* card, std::string_view key) {
  const DataValue* v = Lookup(card, key);
  if (v == nullptr) return false;
  if (v->kind == DataValue::Kind::kBool) return v->boolean;
  // Text is accepted beside real booleans, so " True " counts as true, while "yes" and "1" are
  // false.
  if (v->kind == DataValue::Kind::kString) return EqualFoldAscii(TrimSpace(v->text), "true");
  return false;
}

std::int64_t CardDataInt(const CardRecord* card, std::string_view key) {
  const DataValue* v = Lookup(card, key);
  if (v == nullptr || v->kind != DataValue::Kind::kString) return 0;
  std::string_view s = TrimSpace(v->text);
  // std::from_chars does not accept a leading plus sign, so it is removed first; a minus sign is
  // left for it to read.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses trailing characters, as in "12px", and the error code refuses text
  // without digits or beyond 64 bits. Callers cannot tell these failures from a real 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

std::vector<std::string> CardDataStrings(const CardRecord* card, std::string_view key) {
  const DataValue* v = Lookup(card, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  switch (v->kind) {
    // Returned untouched, so blank entries and outer blanks survive here, unlike in the two cases
    // below.
    case DataValue::Kind::kStringList: return v->items;
    case DataValue::Kind::kFlowList:
      for (const std::string& item : v->items) {
        std::string_view t = TrimSpace(item);
        if (!t.empty()) out.emplace_back(t);
      }
      return out;
    case DataValue::Kind::kString: {
      std::string_view s = TrimSpace(v->text);
      while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
      // Text such as "[]" is empty once its brackets are gone and gives an empty list.
      if (s.empty()) return out;
      for (std::string_view piece : zarvo::base::Split(s, ',')) {
        std::string_view p = StripPiece(piece);
        if (!p.empty()) out.emplace_back(p);
      }
      return out;
    }
    // Booleans and mappings are not lists; they give the same empty result as a missing key.
    default: return out;
  }
}

// Only the card's tags are trimmed, so `tag` itself must be passed without outer blanks or it
// cannot match.
bool HasCardTag(std::span<const std::string> tags, std::string_view tag) {
  for (const std::string& t : tags) {
    if (EqualFoldAscii(TrimSpace(t), tag)) return true;
  }
  return false;
}

// Each step feeds a later one: storage and type decide the default visibility, source decides
// protection, and protection decides the defaults for editing and deleting. With an empty data
// block, a card "wiki:home" gets source builtin and is therefore protected, not editable and not
// deletable.
CardMeta CardMetadata(const CardRecord& card) {
  CardMeta meta;
  std::string type(TrimSpace(card.Type));
  // The card's own type wins; the data block is asked only when that one is blank.
  if (type.empty()) type = CardDataString(&card, "type");
  meta.type = cards::NormalizeCardType(type);

  meta.source = CardDataString(&card, "source");
  if (meta.source.empty()) {
    std::string_view id = card.Title;
    meta.source = std::string(id.starts_with(cards::kBuiltinIDPrefix) || id.starts_with("wiki:") ? kSourceBuiltin
                                                                                                 : kSourceProject);
  }
  meta.storage = CardDataString(&card, "storage");
  if (meta.storage.empty()) meta.storage = std::string(kStorageCardstore);
  meta.visibility = CardDataString(&card, "visibility");
  if (meta.visibility.empty()) {
    // Runtime storage is tested first, so a prompt or skill card held there is listed as runtime
    // rather than component.
    if (meta.storage == kStorageRuntime) {
      meta.visibility = std::string(kVisibilityRuntime);
    } else if (!CardDataString(&card, "componentKind").empty() || meta.type == cards::kCardTypePrompt ||
               meta.type == cards::kCardTypeSkill) {
      meta.visibility = std::string(kVisibilityComponent);
    } else {
      meta.visibility = std::string(kVisibilityWiki);
    }
  }
  // A data value of false does not unprotect a builtin card, because the source alone is enough.
  // Setting the source in the data to "project" does, since it replaces the source derived from
  // the id.
  meta.is_protected = CardDataBool(&card, "protected") || meta.source == kSourceBuiltin;
  // Stricter than CardDataBool on purpose of the rule above: the text "false" is no boolean and
  // leaves the fallback in force.
  auto real_bool = [&](std::string_view key, bool fallback) {
    const DataValue* v = Lookup(&card, key);
    return v != nullptr && v->kind == DataValue::Kind::kBool ? v->boolean : fallback;
  };
  meta.editable = real_bool("editable", !meta.is_protected);
  meta.deletable = real_bool("deletable", !meta.is_protected);
  return meta;
}

}  // namespace quillnest::project
