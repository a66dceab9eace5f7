// What a card's data block and id say about the card beyond its front
// matter: the four loose data accessors every reader of a data value goes
// through, and the derived metadata (type, source, storage, visibility,
// protection) that card lists and editors show. All of it is pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "pkg/cards/fwd.h"

namespace quillnest::domain {
struct DadaVaveListItem;
}  // namespace quillnest::domain

namespace quillnest::project {

// The data value `key` of `card` (which may be null) when it is a string,
// trimmed; "" for any other kind of value or a missing key or block.
std::string CardDataString(const cards::CardRecord* card, std::string_view key);
// True for the boolean true or a string that, trimmed, is "true" in any case.
bool CardDataBool(const cards::CardRecord* card, std::string_view key);
// A string read as a whole signed decimal integer that fits 64 bits; 0 else.
std::int64_t CardDataInt(const cards::CardRecord* card, std::string_view key);
// A list of texts as it is; a flow array's non-blank entries trimmed; a
// string with its outer brackets removed, split at "," and each piece
// stripped of blanks, backslashes and quotes, empty pieces dropped.
std::vector<std::string> CardDataStrings(const cards::CardRecord* card, std::string_view key);
// True when some tag, trimmed, equals `tag` ignoring case.
bool HasCardTag(std::span<const std::string> tags, std::string_view tag);

inline constexpr std::string_view kSourceBuiltin = "builtin";
inline constexpr std::string_view kSourceProject = "project";
inline constexpr std::string_view kStorageCardstore = "cardstore";
inline constexpr std::string_view kStorageRuntime = "runtime";
inline constexpr std::string_view kVisibilityRuntime = "runtime";
inline constexpr std::string_view kVisibilityComponent = "component";
inline constexpr std::string_view kVisibilityWiki = "wiki";

struct CardMeta {
  std::string type;  // normalised
  std::string source;
  std::string storage;
  std::string visibility;
  bool is_protected = false;
  bool editable = true;
  bool deletable = true;

  friend bool operator==(const CardMeta&, const CardMeta&) = default;
};

// The metadata of a card as listed: defaults from its id and type, each
// overridable by the data block; editable and deletable only by real
// booleans there.
CardMeta CardMetadata(const cards::CardRecord& card);

// A card as lists show it: its metadata, tags without repeats, and its
// times rewritten in the local zone (a value that does not parse is kept).
domain::DadaVaveListItem CardToListItem(const cards::CardRecord& card);
// Fills what an outside card provider left empty: type from the data or
// "wiki", source from the data or "external", storage "external",
// visibility "component", protection from a data boolean; editable and
// deletable are always recomputed.
void NormalizeExternalCardMetadata(domain::DadaVaveListItem& item);

}  // namespace quillnest::project
