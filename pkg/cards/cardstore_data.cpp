// The card text format: reader, writers and file names (see the header).
#include "pkg/cards/cardstore_data.h"

#include <algorithm>
#include <utility>

#include "pkg/cards/vars.h"
#include "zarvo/base/text.h"

namespace quillnest::cards {

using zarvo::base::TrimSpace;

namespace {

// Both opens and closes the block; NormalizeFrontmatterCloser deals with a closer that does not
// start its line.
constexpr std::string_view kMarker = "---";

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// A line that starts in the first column: empty, or led by anything but a
// blank. The writers count only the entries on such lines as top-level keys
// (the reader takes an indented key too, so a writer's own line written
// after it wins).
bool StartsInFirstColumn(std::string_view line) { return line.empty() || (line[0] != ' ' && line[0] != '\t'); }

// Matching outer quotes (' or ") of a text of two or more characters go.
std::string_view Unquote(std::string_view s) {
  // The length check keeps a lone quote, which is its own first and last character, from being
  // taken as a pair. One pair goes at most: ''a'' becomes 'a'.
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '\'' || s.front() == '"')) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// Both members are views into the line and hold only as long as its text does.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};
// "key: value" split at the first ":", both sides trimmed.
std::optional<KeyValue> SplitKeyValue(std::string_view line) {
  // Later colons stay in the value: "due: 10:30" gives "due" and "10:30".
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return KeyValue{TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1))};
}

// A tab counts as one column, the same as a space.
std::size_t Indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Puts separators between lines but none after the last; writers that need the closer on a line of
// its own add that newline themselves.
std::string Join(std::span<const std::string_view> lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// The block with its trailing blank lines removed.
std::vector<std::string_view> WithoutTrailingBlanks(std::vector<std::string_view> lines) {
  while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
  return lines;
}

// The data block and the nested blocks share one reader; `floor` is the
// indentation of the key that opened a nested block (none for the data
// block itself) and `depth` the number of maps around the block.
ParsedBlock ParseBlock(std::span<const std::string_view> lines, std::size_t start, std::optional<std::size_t> floor,
                       std::size_t depth) {
  ParsedBlock out;
  // Stays at `start` when nothing is read, which tells the caller that the block is empty.
  out.next = start;
  std::size_t first = start;
  while (first < lines.size() && IsBlank(lines[first])) ++first;
  if (first == lines.size()) return out;
  // The first nonblank line sets the block's indentation. Deeper lines that no key above them
  // claims are still read as keys of this block.
  const std::size_t base = Indentation(lines[first]);
  // A nested block must be indented more than its key. With "a:" and "b: 1" both at column 2, `b`
  // is a sibling, so the block under `a` is empty.
  if (floor && base <= *floor) return out;

  std::size_t i = first;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    if (IsBlank(line)) {
      ++i;
      continue;
    }
    const std::size_t indent = Indentation(line);
    if (indent < base || (floor && indent <= *floor)) break;
    // Moves on nonblank lines only, so blank lines after the last key are not claimed here. A line
    // without a colon adds no value but still belongs to the block.
    out.next = i + 1;
    auto kv = SplitKeyValue(line);
    if (!kv) {
      ++i;
      continue;
    }
    std::string key(kv->key);
    if (!kv->value.empty()) {
      // A repeated key replaces the earlier value, so the last one wins.
      out.values.insert_or_assign(std::move(key), ParseScalarValue(kv->value));
      ++i;
      continue;
    }
    // Lists are tried before maps, because an item such as "- a: b" would otherwise be read as a
    // key "- a". Items may stand in the key's own column, as CollectListItems does not look at
    // indentation.
    if (ListItems list = CollectListItems(lines, i + 1); !list.items.empty()) {
      out.values.insert_or_assign(std::move(key), DataValue::StringList(std::move(list.items)));
      i = list.next;
      out.next = i;
      continue;
    }
    // Bounds the recursion: a call at depth d descends only while d + 1 is below kMaxDataDepth, so
    // deeply indented text cannot grow the stack without limit.
    if (depth + 1 >= kMaxDataDepth) {
      // Too deep to read: the key stays empty and what is nested below it
      // is passed over unread.
      out.values.insert_or_assign(std::move(key), DataValue::String(""));
      ++i;
      // Everything indented deeper than the key goes with it; the next line at the key's column or
      // left of it is read as usual.
      while (i < lines.size() && (IsBlank(lines[i]) || Indentation(lines[i]) > indent)) {
        if (!IsBlank(lines[i])) out.next = i + 1;
        ++i;
      }
      continue;
    }
    // The key's own indentation becomes the floor of the nested block. For "a:" at column 0
    // followed by "  b: 1", the floor is 0 and the base 2, and `a` becomes a map holding `b`.
    if (ParsedBlock nested = ParseBlock(lines, i + 1, indent, depth + 1); !nested.values.empty()) {
      out.values.insert_or_assign(std::move(key), DataValue::Map(std::move(nested.values)));
      i = nested.next;
      out.next = i;
      continue;
    }
    // Neither a list nor a deeper block follows, so the key is kept with an empty text.
    out.values.insert_or_assign(std::move(key), DataValue::String(""));
    ++i;
  }
  return out;
}

// Keys whose value loses its outer quotes in DecodeCard. "tags" and "list" are not among them
// because ParseTags unquotes each item itself.
bool IsQuotedKey(std::string_view key) {
  static constexpr std::string_view kUnquoted[] = {"id",  "type",   "status",   "created",   "modified",
                                                   "due", "parent", "priority", "standalone"};
  return std::find(std::begin(kUnquoted), std::end(kUnquoted), key) != std::end(kUnquoted);
}

// Called once per entry in text order, so a repeated key overwrites the earlier value. Keys not
// named here leave the record unchanged and survive only in Raw.
void ApplyKey(CardRecord& rec, std::string_view key, std::string_view value) {
  if (key == "id") {
    // An empty id keeps the title that DecodeCard took from its `id` argument.
    if (!value.empty()) rec.Title = std::string(value);
  } else if (key == "type") {
    rec.Type = std::string(value);
  } else if (key == "tags") {
    rec.Tags = ParseTags(value);
  } else if (key == "list") {
    rec.List = ParseTags(value);
  } else if (key == "created") {
    rec.Created = std::string(value);
  } else if (key == "modified") {
    rec.Modified = std::string(value);
  } else if (key == "due") {
    rec.Due = std::string(value);
  } else if (key == "priority") {
    rec.Priority = std::string(value);
  } else if (key == "parent") {
    rec.Parent = std::string(value);
  } else if (key == "status") {
    // The record gets the normalised status while Raw keeps the written one; RepairCardStatus
    // brings the two together.
    rec.Status = NormalizeTaskStatus(value);
  } else if (key == "standalone") {
    // "True" and "TRUE" count too; any other value, including an empty one, gives false.
    rec.Standalone = zarvo::base::EqualFoldAscii(value, "true");
  }
}

// The bytes EncodeCardID escapes.
bool IsEscaped(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    // The escape sign is itself escaped, which keeps encoding reversible: "a/b" becomes "a%2Fb",
    // while an id that already reads "a%2Fb" becomes "a%252Fb".
    case '%':
    case '/':
    case '\\':
    case '?':
    case '*':
    case ':':
    case '|':
    case '"':
    case '<':
    case '>': return true;
    default: return false;
  }
}

// Writes two uppercase digits, high half first: '/' is 0x2F, so 2 and 15 give "%2F".
void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

// DataValue -------------------------------------------------------------------

DataValue DataValue::String(std::string s) {
  DataValue v;
  v.text = std::move(s);
  return v;
}
DataValue DataValue::Bool(bool b) {
  DataValue v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}
DataValue DataValue::FlowList(std::vector<std::string> items) {
  DataValue v;
  v.kind = Kind::kFlowList;
  v.items = std::move(items);
  return v;
}
DataValue DataValue::StringList(std::vector<std::string> items) {
  DataValue v;
  v.kind = Kind::kStringList;
  v.items = std::move(items);
  return v;
}
DataValue DataValue::Map(DataMap m) {
  DataValue v;
  v.kind = Kind::kMap;
  // The map is shared and const: copies of the value point to the same map, and none of them can
  // change it for the others.
  v.map = std::make_shared<const DataMap>(std::move(m));
  return v;
}

// The kind is compared first, so a flow list and a block list with the same items are not equal.
bool operator==(const DataValue& a, const DataValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case DataValue::Kind::kString: return a.text == b.text;
    case DataValue::Kind::kBool: return a.boolean == b.boolean;
    case DataValue::Kind::kFlowList:
    case DataValue::Kind::kStringList: return a.items == b.items;
    // Covers the same shared map, two null maps, and separate maps with equal contents, compared
    // recursively. A null map never equals one that is set.
    case DataValue::Kind::kMap: return a.map == b.map || (a.map && b.map && *a.map == *b.map);
  }
  return false;
}

// Reading -------------------------------------------------------------------

std::optional<FrontmatterBlock> FindFrontmatter(std::string_view text) {
  // The lines are views into `text`, which must outlive the block. The first is what follows the
  // opener on its own line, normally empty, so "---\nid: a\n---" gives "", "id: a" and "".
  // `closer` is the offset of the closing marker, so text.substr(closer) is the marker and all
  // that follows it.
  if (!text.starts_with(kMarker)) return std::nullopt;
  const std::size_t closer = text.find(kMarker, kMarker.size());
  if (closer == std::string_view::npos) return std::nullopt;
  return FrontmatterBlock{zarvo::base::Split(text.substr(kMarker.size(), closer - kMarker.size()), '\n'), closer};
}

// Turns the lines into entries, each covering the lines from `line` up to but not including `end`.
// Writers rely on that range to remove or step over a key together with its block. Lines without a
// colon that no entry claims produce nothing.
std::vector<FrontmatterEntry> ReadFrontmatterEntries(std::span<const std::string_view> lines) {
  std::vector<FrontmatterEntry> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    if (line.empty()) continue;
    auto kv = SplitKeyValue(line);
    if (!kv) continue;
    FrontmatterEntry e;
    e.key = kv->key;
    e.value = kv->value;
    e.line = i;
    e.end = i + 1;
    // Only a key without a value on its own line can own the lines below it.
    if (kv->value.empty()) {
      if (kv->key == "data") {
        // "data" goes to its own reader before the list check, so it is a data entry even when
        // nothing follows it.
        ParsedBlock data = ParseDataBlock(lines, i + 1);
        e.form = FrontmatterEntry::Form::kData;
        e.data = std::move(data.values);
        e.end = std::max(i + 1, data.next);
      } else if (ListItems list = CollectListItems(lines, i + 1); !list.items.empty()) {
        e.form = FrontmatterEntry::Form::kList;
        e.items = std::move(list.items);
        e.end = list.next;
      } else {
        // The entry keeps its empty value, and the indented lines below it are claimed so that
        // they are not read as top-level keys.
        e.form = FrontmatterEntry::Form::kSkipped;
        e.end = SkipIndentedBlock(lines, i + 1);
      }
      while (e.end > i + 1 && IsBlank(lines[e.end - 1])) --e.end;
    }
    i = e.end - 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Searches from the back because DecodeCard overwrites Data at each data entry, which makes the
// last one count.
std::optional<std::size_t> DataBlockEntry(std::span<const FrontmatterEntry> entries) {
  for (std::size_t k = entries.size(); k-- > 0;) {
    if (entries[k].form == FrontmatterEntry::Form::kData) return k;
  }
  return std::nullopt;
}

// Gives the indentation of the first nonblank line under "data", or nothing when the block is
// empty.
std::optional<std::size_t> DataBlockIndent(std::span<const std::string_view> lines, const FrontmatterEntry& data) {
  for (std::size_t i = data.line + 1; i < data.end; ++i) {
    if (!IsBlank(lines[i])) return Indentation(lines[i]);
  }
  return std::nullopt;
}

std::size_t TopLevelInsertionLine(std::span<const std::string_view> lines, std::span<const FrontmatterEntry> entries) {
  // After any other last entry a new key can go at the end. The same holds for an indented data
  // block: with "  k: v" under "data:", a line in the first column is left of the base 2 and ends
  // the block.
  if (entries.empty() || entries.back().form != FrontmatterEntry::Form::kData) return lines.size();
  // A data block that is empty or starts in the first column reads every
  // line after it as its own: a new key goes above it.
  const std::optional<std::size_t> indent = DataBlockIndent(lines, entries.back());
  return !indent || *indent == 0 ? entries.back().line : lines.size();
}

// Raw keeps the whole text. A text without a frontmatter block yields a record with only Title and
// Raw filled in.
CardRecord DecodeCard(std::string_view id, std::string_view text) {
  CardRecord rec;
  rec.Title = std::string(id);
  rec.Raw = std::string(text);
  auto block = FindFrontmatter(text);
  if (!block) return rec;
  for (FrontmatterEntry& e : ReadFrontmatterEntries(block->lines)) {
    if (e.form == FrontmatterEntry::Form::kData) {
      rec.Data = std::move(e.data);
      continue;
    }
    if (e.key == "data") continue;  // a value on the "data" line is ignored
    std::string_view value = e.value;
    std::string flow;  // a block list read back as a flow list
    if (e.form == FrontmatterEntry::Form::kList) {
      // Items a and b become "[a, b]", so ApplyKey sees the same form whichever way the list was
      // written.
      flow = "[";
      for (std::size_t k = 0; k < e.items.size(); ++k) {
        if (k > 0) flow += ", ";
        flow += e.items[k];
      }
      flow += "]";
      value = flow;
    }
    // `value` may point into `flow`, which therefore has to live until ApplyKey has copied what it
    // needs.
    if (IsQuotedKey(e.key)) value = Unquote(value);
    ApplyKey(rec, e.key, value);
  }
  rec.Body = std::string(TrimSpace(text.substr(block->closer + kMarker.size())));
  return rec;
}

// Either bracket may be missing. Empty items and repeats are dropped and the first occurrence
// keeps its place: "[a, 'b', a, ]" gives a and b.
std::vector<std::string> ParseTags(std::string_view value) {
  std::string_view s = TrimSpace(value);
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  std::vector<std::string> tags;
  if (s.empty()) return tags;
  for (std::string_view part : zarvo::base::Split(s, ',')) {
    const std::string_view item = Unquote(TrimSpace(part));
    if (item.empty()) continue;
    if (std::find(tags.begin(), tags.end(), item) != tags.end()) continue;
    tags.emplace_back(item);
  }
  return tags;
}

// `next` is the first line that is neither blank nor an item, so blank lines after the list are
// passed too. A bare "-" is consumed without adding an item; callers therefore test `items`, not
// `next`, to learn whether there was a list.
ListItems CollectListItems(std::span<const std::string_view> lines, std::size_t start) {
  ListItems out;
  std::size_t i = start;
  for (; i < lines.size(); ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (t.empty()) continue;
    // The dash must stand alone or be followed by a space, so "-x" ends the list.
    if (t != "-" && !t.starts_with("- ")) break;
    const std::string_view item = Unquote(TrimSpace(t.substr(1)));
    if (!item.empty()) out.items.emplace_back(item);
  }
  out.next = i;
  return out;
}

std::size_t SkipIndentedBlock(std::span<const std::string_view> lines, std::size_t start) {
  std::size_t i = start;
  while (i < lines.size() && (IsBlank(lines[i]) || TrimSpace(lines[i]) != lines[i])) ++i;
  return i;
}

// The first "tags" line decides, even when it is empty. Only the value on that line is read, so
// tags written as a block list give an empty result.
std::string FirstTagLineValue(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    auto kv = SplitKeyValue(TrimSpace(line));
    if (!kv || kv->key != "tags") continue;
    std::vector<std::string> tags = ParseTags(kv->value);
    return tags.empty() ? std::string() : tags.front();
  }
  return {};
}

// Without a floor the block may start in the first column, and then it runs to the end of the
// lines.
ParsedBlock ParseDataBlock(std::span<const std::string_view> lines, std::size_t start) {
  return ParseBlock(lines, start, std::nullopt, 0);
}

// Starts at depth 1, as if inside the data block, so the nesting limit falls at the same place as
// in a full read.
ParsedBlock ParseNestedDataBlock(std::span<const std::string_view> lines, std::size_t start, std::size_t key_indent) {
  return ParseBlock(lines, start, key_indent, 1);
}

DataValue ParseScalarValue(std::string_view value) {
  // Quotes are checked before the other forms, so a quoted "true" or "[a]" stays text.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '\'' || value.front() == '"')) {
    return DataValue::String(std::string(value.substr(1, value.size() - 2)));
  }
  if (value == "true") return DataValue::Bool(true);
  if (value == "false") return DataValue::Bool(false);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    return DataValue::FlowList(ParseFlowArray(value.substr(1, value.size() - 2)));
  }
  // Numbers get no kind of their own: 3 is kept as the text "3".
  return DataValue::String(std::string(value));
}

// Unlike ParseTags this keeps repeated items.
std::vector<std::string> ParseFlowArray(std::string_view inner) {
  std::vector<std::string> items;
  for (std::string_view part : zarvo::base::Split(inner, ',')) {
    const std::string_view item = Unquote(TrimSpace(part));
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

// Writers -------------------------------------------------------------------

std::string NormalizeCardStatusInRaw(std::string_view text) {
  auto block = FindFrontmatter(text);
  if (!block) return std::string(text);
  // Owns the new lines that `lines` points to. It gets its full size up front, since growing it
  // later could move the strings and leave those views dangling.
  std::vector<std::string> rewritten(block->lines.size());
  std::vector<std::string_view> lines = block->lines;
  bool changed = false;
  for (const FrontmatterEntry& e : ReadFrontmatterEntries(block->lines)) {
    if (e.key != "status" || !StartsInFirstColumn(lines[e.line])) continue;
    std::string status = NormalizeTaskStatus(e.value);
    if (status == e.value) continue;
    rewritten[e.line] = "status: " + status;
    lines[e.line] = rewritten[e.line];
    changed = true;
  }
  // A text that needs no change comes back byte for byte, which lets RepairCardStatus detect a
  // change by comparing.
  if (!changed) return std::string(text);
  // The trailing blank lines are still in `lines`, so joining them restores the original layout up
  // to the closer and no newline is added.
  return std::string(kMarker) + Join(lines, "\n") + std::string(text.substr(block->closer));
}

// Removes each matching key with all the lines its entry covers, so no list item is left behind to
// attach itself to the key above. With "tags" given, "id: a", "tags:", "- x" leaves just "id: a".
std::string StripFrontmatterFields(std::string_view text, std::span<const std::string_view> keys) {
  auto block = FindFrontmatter(text);
  if (!block) return std::string(text);
  const std::vector<std::string_view> lines = WithoutTrailingBlanks(block->lines);
  std::vector<bool> dropped(lines.size(), false);
  for (const FrontmatterEntry& e : ReadFrontmatterEntries(lines)) {
    if (!StartsInFirstColumn(lines[e.line]) || std::find(keys.begin(), keys.end(), e.key) == keys.end()) continue;
    for (std::size_t i = e.line; i < e.end; ++i) dropped[i] = true;
  }
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!dropped[i]) kept.push_back(lines[i]);
  }
  // The trailing blanks were cut off above, so this newline puts the closer on its own line.
  return std::string(kMarker) + Join(kept, "\n") + "\n" + std::string(text.substr(block->closer));
}

// Fills in missing keys and leaves those present as they are, even when their value is empty. A
// text without a block gets a new one, and its trimmed content becomes the body.
std::string EnsureCardMeta(std::string_view id, std::string_view text, const zarvo::base::Time& now) {
  // DecodeCard takes these quotes off again, as both date keys are listed in IsQuotedKey.
  const std::string stamp = "\"" + now.FormatRFC3339() + "\"";
  auto block = FindFrontmatter(text);
  if (!block) {
    std::string out = "---\n";
    out += "id: " + std::string(id) + "\n";
    out += "type: wiki\n";
    out += "tags: []\n";
    out += "created: " + stamp + "\n";
    out += "modified: " + stamp + "\n";
    out += "---\n\n";
    out += TrimSpace(text);
    return out;
  }
  const std::vector<std::string_view> lines = WithoutTrailingBlanks(block->lines);
  const std::vector<FrontmatterEntry> entries = ReadFrontmatterEntries(lines);
  auto has = [&](std::string_view key) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const FrontmatterEntry& e) { return e.key == key && StartsInFirstColumn(lines[e.line]); });
  };
  std::vector<std::string> added;
  if (!has("id")) added.push_back("id: " + std::string(id));
  if (!has("type")) added.emplace_back("type: wiki");
  if (!has("tags")) added.emplace_back("tags: []");
  if (!has(kKeyCreated)) added.push_back("created: " + stamp);
  if (!has(kKeyModified)) added.push_back("modified: " + stamp);
  if (!has("parent")) {
    // A card without a parent takes its first tag: "tags: [home, x]" adds "parent: home". Without
    // a tag on that line nothing is added.
    if (std::string tag = FirstTagLineValue(lines); !tag.empty()) added.push_back("parent: " + tag);
  }
  std::vector<std::string_view> all = lines;
  // With nothing left of the block, the added lines start below the opener.
  if (all.empty() && !added.empty()) all.emplace_back();
  const std::size_t at = lines.empty() ? all.size() : TopLevelInsertionLine(lines, entries);
  // The inserted elements are views into `added`, so `added` must be complete by now and outlive
  // the join below.
  all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  return std::string(kMarker) + Join(all, "\n") + "\n" + std::string(text.substr(block->closer));
}

std::string NormalizeFrontmatterCloser(std::string_view text) {
  std::string out(text);
  if (!text.starts_with(kMarker)) return out;
  const std::size_t closer = text.find(kMarker, kMarker.size());
  // Left alone are a text without a closer, an empty block whose markers touch, and a closer that
  // already starts its line. Otherwise "id: a---" becomes "id: a" with the closer on the next
  // line.
  if (closer == std::string_view::npos || closer == kMarker.size() || text[closer - 1] == '\n') return out;
  out.insert(closer, "\n");
  return out;
}

// Returns true only when Raw changed. Status may have been normalised even when the result is
// false.
bool RepairCardStatus(CardRecord& card) {
  if (card.Status.empty()) return false;
  card.Status = NormalizeTaskStatus(card.Status);
  std::string raw = NormalizeCardStatusInRaw(card.Raw);
  if (raw == card.Raw) return false;
  card.Raw = std::move(raw);
  return true;
}

// Takes the first matching line at any indentation, whereas DecodeCard lets the last one win.
// Quotes and square brackets are stripped from both ends, so "tags: [a, b]" gives "a, b".
std::string ParseFrontmatterString(std::string_view text, std::string_view key) {
  auto block = FindFrontmatter(text);
  if (!block) return {};
  for (std::string_view line : block->lines) {
    auto kv = SplitKeyValue(line);
    if (!kv || kv->key != key) continue;
    std::string_view v = kv->value;
    auto strip = [](char c) { return c == '"' || c == '[' || c == ']'; };
    while (!v.empty() && strip(v.front())) v.remove_prefix(1);
    while (!v.empty() && strip(v.back())) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

// Card ids and file names -----------------------------------------------------

std::string EncodeCardID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsEscaped(c)) {
      AppendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Takes digits of either case, so "2f" and "2F" both give 2 * 16 + 15 = 47.
std::optional<unsigned char> HexByte(char hi, char lo) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int h = digit(hi);
  const int l = digit(lo);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<unsigned char>(h * 16 + l);
}

std::optional<char> DecodePercentSeq(std::string_view s, std::size_t pos) {
  // Two characters must follow the '%', so a sequence cut off at the end of the name is not
  // decoded.
  if (pos + 2 >= s.size() || s[pos] != '%') return std::nullopt;
  auto b = HexByte(s[pos + 1], s[pos + 2]);
  // Only bytes that EncodeCardID escapes are decoded: "%2F" becomes '/', while "%41" stays as
  // written.
  if (!b || !IsEscaped(*b)) return std::nullopt;
  return static_cast<char>(*b);
}

std::string DecodeCardID(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (auto b = DecodePercentSeq(name, i)) {
        out += *b;
        // Together with the loop's increment this passes all three characters. The decoded byte is
        // not read again, so "%252F" gives "%2F" and not "/".
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

// This folding cannot be undone: "a/b" and "a_b" both give "a_b".
std::string FoldLegacySeparators(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the comparison with
    // 0x20 below.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '/' || ch == '\\') {
      out += '_';
    } else if (c >= 0x20 && IsEscaped(c)) {
      AppendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string LegacyCardFileName(std::string_view id) {
  // An id that already ends in the extension does not get it twice; CardFileName, in contrast,
  // always appends it.
  if (id.ends_with(kCardFileExt)) id.remove_suffix(kCardFileExt.size());
  return FoldLegacySeparators(id) + std::string(kCardFileExt);
}

std::string CardFileName(std::string_view id) { return EncodeCardID(id) + std::string(kCardFileExt); }

// Builds the name in which '%' stands unescaped while the other special bytes are escaped. The
// result is empty when the id has no '%'.
std::string BarePercentFileName(std::string_view id) {
  if (id.find('%') == std::string_view::npos) return {};
  std::string name;
  name.reserve(id.size() + kCardFileExt.size());
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch != '%' && IsEscaped(c)) {
      AppendEscape(name, c);
    } else {
      name += ch;
    }
  }
  name += kCardFileExt;
  // The name counts only if it reads back as the same id. "50% off" does, but "a%2Fb" would read
  // back as "a/b" and gives an empty result.
  if (CardTitleFromFileName(name).id != id) return {};
  return name;
}

FileNameTitle CardTitleFromFileName(std::string_view name) {
  if (name.ends_with(kCardFileExt)) name.remove_suffix(kCardFileExt.size());
  FileNameTitle out;
  std::string rest(name);
  if (name.starts_with(kLegacySkillIDPrefix)) {
    // The prefix is exchanged before decoding, and the flag tells the caller that the file carries
    // the legacy name.
    rest = std::string(kSkillIDPrefix) + std::string(name.substr(kLegacySkillIDPrefix.size()));
    out.legacy_skill = true;
  }
  out.id = DecodeCardID(rest);
  return out;
}

}  // namespace quillnest::cards
