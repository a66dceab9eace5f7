// The one card text format: a Markdown text that opens with a front-matter
// block of "key: value" lines between two "---" markers (with an optional
// indented block under the key "data") and carries a body after it.
//
// This file holds the decoded record, the reader, the writers that every
// card text passes before it is stored, and the mapping between card ids and
// file names. All of it is pure: no input or output, no failure. The parsers
// are line-based and tolerant on purpose; they are not a YAML reader, and
// their quirks (the block ends at the first "---" after the opener, even
// inside a line; numbers and nulls stay text) are part of the format.
//
// Where the front matter is: the text must begin with "---" at its first
// byte; the block ends at the first "---" at or after the fourth character.
// The block's lines are the text between the two, split at "\n" (the first
// line is the rest of the opening line, normally empty); the closer and all
// after it are "the rest"; the body is the text after the closer, trimmed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/time.h"

namespace quillnest::cards {

struct DataValue;
using DataMap = std::map<std::string, DataValue, std::less<>>;

// A value of a card's data block. The reader makes only texts, booleans,
// lists of texts and nested maps: 42 and null are the texts "42" and "null".
// A flow array ("[a, b]") and a block list ("- a" lines) are kept apart, as
// the data accessors treat a list of generic values and a list of texts
// alike but other readers may not. Nested maps are shared between copies.
struct DataValue {
  enum class Kind { kString, kBool, kFlowList, kStringList, kMap };

  Kind kind = Kind::kString;
  std::string text;                    // kString
  bool boolean = false;                // kBool
  std::vector<std::string> items;      // kFlowList, kStringList
  std::shared_ptr<const DataMap> map;  // kMap, never null there

  static DataValue String(std::string s);
  static DataValue Bool(bool b);
  static DataValue FlowList(std::vector<std::string> items);
  static DataValue StringList(std::vector<std::string> items);
  static DataValue Map(DataMap m);

  // Deep: nested maps compare by content.
  friend bool operator==(const DataValue& a, const DataValue& b);
};

// A decoded card. Copies share nested data maps (see DataValue).
struct CardRecord {
  std::string Title;  // the id: the "id" key when non-empty, else the id given to the reader
  std::string Type;   // as written, not normalised
  std::vector<std::string> Tags;
  std::vector<std::string> List;
  std::string Created;
  std::string Modified;
  std::string Due;
  std::string Priority;
  std::string Status;  // normalised (NormalizeTaskStatus)
  std::string Parent;
  std::optional<DataMap> Data;  // absent without a "data:" line
  bool Standalone = false;
  std::string Body;
  std::string Raw;        // the whole text as read; the store writes exactly this
  bool Repaired = false;  // set by the store when reading rewrote the status line

  friend bool operator==(const CardRecord&, const CardRecord&) = default;
};

// Reading -------------------------------------------------------------------

// Decodes a card text; `id` is the title when the text names none.
CardRecord DecodeCard(std::string_view id, std::string_view text);

// The front-matter block of `text`: its lines and the offset of its closer
// (the start of the rest); nullopt when the text has none.
struct FrontmatterBlock {
  std::vector<std::string_view> lines;
  std::size_t closer = 0;
};
std::optional<FrontmatterBlock> FindFrontmatter(std::string_view text);

// One key of a front-matter block as the reader takes it. A line, trimmed,
// that holds a ":" is a key whatever its indentation, unless an earlier key
// took it: a key with an empty value takes the lines below it, as its data
// block (the key "data"), as its "- item" list, or as indented lines passed
// over. The reader applies the keys in order, so the last of a key wins,
// and the last data block is the card's. Every writer finds the lines it
// edits through these entries, so that what it writes is what is read.
struct FrontmatterEntry {
  enum class Form { kScalar, kData, kList, kSkipped };

  std::string_view key;    // trimmed
  std::string_view value;  // trimmed, as on the key's line
  std::size_t line = 0;    // the key's line
  std::size_t end = 0;     // one past the entry's last line that is not blank
  Form form = Form::kScalar;
  std::vector<std::string> items;  // kList
  DataMap data;                    // kData
};
std::vector<FrontmatterEntry> ReadFrontmatterEntries(std::span<const std::string_view> lines);
// The index of the entry holding the card's data block, if any.
std::optional<std::size_t> DataBlockEntry(std::span<const FrontmatterEntry> entries);
// The indentation the data block's entries are read at: that of its first
// line that is not blank; nullopt for a block without lines.
std::optional<std::size_t> DataBlockIndent(std::span<const std::string_view> lines, const FrontmatterEntry& data);
// Where a new first-column "key: value" line is read as a key of its own:
// the end of the block, or, when the block ends in a data block that would
// take such a line (empty, or not indented), that block's "data:" line.
std::size_t TopLevelInsertionLine(std::span<const std::string_view> lines, std::span<const FrontmatterEntry> entries);

// A tag list: one leading "[" and one trailing "]" removed, split at every
// ",", items trimmed and unquoted, empty items and later duplicates dropped.
std::vector<std::string> ParseTags(std::string_view value);

// The parsers below read `lines` from `start` and answer the index of the
// first line they did not consume (lines.size() at the end).
struct ListItems {
  std::vector<std::string> items;
  std::size_t next = 0;
};
// "- item" lines (blank lines skipped, indentation unchecked) up to the first
// other non-blank line; items unquoted, empty ones dropped.
ListItems CollectListItems(std::span<const std::string_view> lines, std::size_t start);
// The first line at or after `start` that is non-blank and not indented or
// trailed by white space.
std::size_t SkipIndentedBlock(std::span<const std::string_view> lines, std::size_t start);
// The first tag of the inline value of the first "tags" line, at any
// indentation; "" when there is none.
std::string FirstTagLineValue(std::span<const std::string_view> lines);

struct ParsedBlock {
  DataMap values;
  std::size_t next = 0;
};
// Maps nest at most this deep, the data block counted: a key with an empty
// value at the deepest level is read as an empty text, and the lines
// indented below it are passed over unread.
inline constexpr std::size_t kMaxDataDepth = 64;

// The data block starting at `start` (the line after "data:"): its base
// indentation is that of its first non-blank line, and it ends before the
// first non-blank line indented less.
ParsedBlock ParseDataBlock(std::span<const std::string_view> lines, std::size_t start);
// The block under a key with an empty value whose line is indented
// `key_indent`: the following lines indented deeper, up to the first
// non-blank line at or below the key's indentation or below the block's own.
ParsedBlock ParseNestedDataBlock(std::span<const std::string_view> lines, std::size_t start, std::size_t key_indent);
// A scalar: a quoted text loses its quotes, "true"/"false" are booleans,
// "[...]" is a flow array, anything else is the text as written.
DataValue ParseScalarValue(std::string_view value);
// The items of a flow array's inside: split at ",", trimmed, unquoted, empty
// items dropped.
std::vector<std::string> ParseFlowArray(std::string_view inner);

// Writers -------------------------------------------------------------------

// Rewrites the line of every "status" entry in the first column whose value
// normalises to another status as "status: <status>"; other lines stay byte
// for byte.
std::string NormalizeCardStatusInRaw(std::string_view text);
// Drops the first-column entries of `keys`, with the lines they take (and
// trailing blank block lines).
std::string StripFrontmatterFields(std::string_view text, std::span<const std::string_view> keys);
// Adds the lines of the required keys a card lacks as first-column entries
// (id, type, tags, created, modified, and a parent from the first tag)
// where they are read as keys (TopLevelInsertionLine), or a whole header to
// a text without front matter. `now` is written as RFC 3339 in whole
// seconds with the zone it carries.
std::string EnsureCardMeta(std::string_view id, std::string_view text, const zarvo::base::Time& now);
// Puts the closing "---" at the start of a line of its own.
std::string NormalizeFrontmatterCloser(std::string_view text);
// Normalises the card's Status and the status line of its Raw; true when Raw
// changed.
bool RepairCardStatus(CardRecord& card);
// One key's value read without a full decode: the first block line (at any
// indentation) with that key, its value trimmed of surrounding '"', '[' and
// ']' characters; "" when there is none.
std::string ParseFrontmatterString(std::string_view text, std::string_view key);

// The keys a new card is stamped afresh with.
inline constexpr std::string_view kKeyCreated = "created";
inline constexpr std::string_view kKeyModified = "modified";

// Card ids and file names -----------------------------------------------------

inline constexpr std::string_view kCardFileExt = ".md";
inline constexpr std::string_view kSkillIDPrefix = "skill:";
inline constexpr std::string_view kLegacySkillIDPrefix = "skill$";
inline constexpr std::string_view kBuiltinIDPrefix = "__builtin_";

// Escapes control bytes and % / \ ? * : | " < > as "%XX" (upper-case hex);
// every other byte is kept.
std::string EncodeCardID(std::string_view id);
// The inverse of EncodeCardID: only the escapes it writes are decoded; any
// other "%" is kept as it is.
std::string DecodeCardID(std::string_view name);
// The byte of "%XX" at `pos` of `s` when it is an escape EncodeCardID writes.
std::optional<char> DecodePercentSeq(std::string_view s, std::size_t pos);
// The value of two hex digits (either case).
std::optional<unsigned char> HexByte(char hi, char lo);
// The older scheme: / and \ as "_", % as "%25", ? * : | " < > escaped,
// control bytes kept.
std::string FoldLegacySeparators(std::string_view id);
// The older file name of a card: a trailing ".md" of the id removed, the
// rest folded, ".md" appended.
std::string LegacyCardFileName(std::string_view id);
// The canonical file name of a card: EncodeCardID(id) + ".md".
std::string CardFileName(std::string_view id);
// The name of a file written by hand for an id with a "%" that escapes
// nothing ("100%.md" for "100%"): the id encoded with every "%" kept. A
// listing reads such a file under that id, so a look-up finds it there too.
// Empty when the id has no "%" or that name would stand for another id.
std::string BarePercentFileName(std::string_view id);

struct FileNameTitle {
  std::string id;
  bool legacy_skill = false;  // the name used the older "skill$" prefix
};
// The card id a file name stands for.
FileNameTitle CardTitleFromFileName(std::string_view name);

}  // namespace quillnest::cards
