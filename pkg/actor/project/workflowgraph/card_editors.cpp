// The workflow card editors: each splits the front matter into lines,
// changes the lines of one entry and joins them back.
#include "pkg/actor/project/workflowgraph/card_editors.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::workflowgraph {

namespace {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
using cards::DataValue;

constexpr std::string_view kWhite = " \t\n\r\v\f";

// The result is a view into the argument, so it lasts no longer than the text it was cut from.
std::string_view Trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

bool IsBlank(std::string_view line) { return Trim(line).empty(); }

// Counts blanks only and stops at a tab; the include editors measure with this one, while the
// block's indentation is read with the variant below.
std::size_t LeadingSpaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::size_t LeadingSpaceOrTab(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// The part of the trimmed line before its first ":", trimmed; nullopt when
// the line has no colon.
std::optional<std::string_view> KeyOf(std::string_view line) {
  // "  depends_on: [a]" gives "depends_on". A list marker or quotes before the colon remain part
  // of the key.
  const std::string_view t = Trim(line);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(0, colon));
}

// The front matter as lines, and what follows its closing marker.
struct Split {
  // Copies, free to be edited. The first one is whatever follows the opening marker on its line,
  // normally empty, so real entries start at index 1.
  std::vector<std::string> lines;
  // Borrowed from the input text, which must live until Join; it begins with the closing marker
  // itself.
  std::string_view rest;
};

// "---\ntitle: A\n---\nbody" splits into the lines "", "title: A" and "", with "---\nbody" as the
// rest. A text that does not open with the marker, or never closes it, gives nullopt, and each
// editor decides what that means.
std::optional<Split> SplitFrontmatter(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  const std::size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  Split s;
  const std::string_view inner = text.substr(3, close - 3);
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = inner.find('\n', start);
    // The last piece is kept even when empty, which lets Join rebuild the newline before the
    // closing marker.
    if (nl == std::string_view::npos) {
      s.lines.emplace_back(inner.substr(start));
      break;
    }
    s.lines.emplace_back(inner.substr(start, nl - start));
    start = nl + 1;
  }
  s.rest = text.substr(close);
  return s;
}

std::string Join(const Split& s) {
  std::string joined;
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += s.lines[i];
  }
  // After an editor appends a line, the last one is no longer empty; without this newline the
  // closing marker would end up on the line of the last entry.
  if (!joined.ends_with('\n')) joined.push_back('\n');
  return "---" + joined + std::string(s.rest);
}

// The views go stale once the lines are edited, so the positions wanted from the reader have to be
// fetched before any change.
std::vector<std::string_view> Views(const std::vector<std::string>& lines) {
  return std::vector<std::string_view>(lines.begin(), lines.end());
}

// The card's data block where the card reader finds it.
struct DataBlock {
  std::size_t head = 0;  // the "data:" line
  std::size_t end = 0;   // one past its last line that is not blank
  std::string pad;       // the indentation its entries are read at ("  " for a block without lines)
};

// Leaves the choice of the data entry to the card reader, so that editors and reader agree on
// which block counts. The positions hold only until lines are inserted or removed above or within
// the block.
std::optional<DataBlock> FindDataBlock(const std::vector<std::string>& lines) {
  const std::vector<std::string_view> views = Views(lines);
  const std::vector<cards::FrontmatterEntry> entries = cards::ReadFrontmatterEntries(views);
  const std::optional<std::size_t> k = cards::DataBlockEntry(entries);
  if (!k) return std::nullopt;
  const cards::FrontmatterEntry& e = entries[*k];
  DataBlock block{e.line, e.end, "  "};
  for (std::size_t i = e.line + 1; i < e.end; ++i) {
    if (IsBlank(lines[i])) continue;
    // The first line that is not blank sets the indentation for the whole block, tabs included, so
    // that added entries line up with those already there.
    block.pad = lines[i].substr(0, LeadingSpaceOrTab(lines[i]));
    break;
  }
  return block;
}

// The block's end with the blank lines after it: a line put there is still
// read as one of the block's entries.
std::size_t EndWithBlanks(const std::vector<std::string>& lines, const DataBlock& block) {
  std::size_t i = block.end;
  while (i < lines.size() && IsBlank(lines[i])) ++i;
  return i;
}

// The blank after the dash is required: "-x" is plain text and not an item, while a lone "-" is an
// empty one.
bool IsListItem(std::string_view line) {
  const std::string_view t = Trim(line);
  return t == "-" || t.starts_with("- ");
}

std::string EntryLine(std::string_view pad, std::string_view key, std::string_view value) {
  return fmt::format("{}{}: {}", pad, key, value);
}

// `at` may equal the number of lines, which appends.
void Insert(std::vector<std::string>& lines, std::size_t at, std::initializer_list<std::string> add) {
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
}

// The items of an inline list: white space and every bracket stripped from
// both ends, split at ",", each item trimmed, empty ones dropped (quotes
// stay).
std::vector<std::string> InlineItems(std::string_view value) {
  // "[a, b, ]" gives a and b, and so does "a, b" without brackets; "[]" gives nothing.
  std::string_view v = Trim(value);
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = v.find(',', start);
    const std::string_view piece = Trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The include line of a map's front matter.
struct IncludeLine {
  std::size_t index = 0;
  std::size_t indent = 0;
  std::string value;
};

// The first include line of the data block (of the whole front matter when
// the card has no data block).
std::optional<IncludeLine> FindInclude(const std::vector<std::string>& lines) {
  constexpr std::string_view kInclude = "include:";
  std::size_t from = 0;
  std::size_t to = lines.size();
  if (std::optional<DataBlock> block = FindDataBlock(lines)) {
    from = block->head + 1;
    to = block->end;
  }
  for (std::size_t i = from; i < to; ++i) {
    const std::string_view t = Trim(lines[i]);
    if (!t.starts_with(kInclude)) continue;
    // The value is what stands on the line itself: "[a, b]" for an inline list, empty when the
    // items follow on lines of their own.
    return IncludeLine{i, LeadingSpaces(lines[i]), std::string(Trim(t.substr(kInclude.size())))};
  }
  return std::nullopt;
}

// One past the last item line of an include list in block form: the lines
// below it indented deeper, and "- " items at its own indentation, which
// the reader takes as its items too.
std::size_t IncludeItemsEnd(const std::vector<std::string>& lines, const IncludeLine& inc) {
  std::size_t j = inc.index + 1;
  // A completely empty line ends the list. The result is at least the line after the include line,
  // so the range between them is always valid, if possibly empty.
  while (j < lines.size() && !lines[j].empty() &&
         (LeadingSpaces(lines[j]) > inc.indent || (LeadingSpaces(lines[j]) == inc.indent && IsListItem(lines[j])))) {
    ++j;
  }
  return j;
}

// Texts go on one line: a line break inside becomes a blank.
std::string OneLine(std::string_view s) {
  // Editors work line by line, and a break inside a value would turn its tail into a separate
  // front matter line.
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Gives the fewest digits that read back as the same number, never with an exponent. Being a
// template it keeps a float a float: 0.1f is written "0.1", where widening it to double first
// would give 0.10000000149011612.
template <class T>
std::string ShortestFixed(T v) {
  char buf[512];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

// Quotes keep the kinds apart on reading: the boolean true is written bare, the text "true" in
// quotes. The first type that matches decides the form.
std::string Scalar(const zs::Any& v) {
  if (v.IsNil()) return "null";
  if (const double* d = v.Get<double>()) return ShortestFixed(*d);
  if (const float* f = v.Get<float>()) return ShortestFixed(*f);
  if (const std::int64_t* i = v.Get<std::int64_t>()) return fmt::format("{}", *i);
  if (const std::int32_t* i = v.Get<std::int32_t>()) return fmt::format("{}", *i);
  if (const zs::Int* i = v.Get<zs::Int>()) return fmt::format("{}", i->v);
  if (const zt::JSONNumber* n = v.Get<zt::JSONNumber>()) return OneLine(n->value);
  if (const bool* b = v.Get<bool>()) return *b ? "true" : "false";
  if (const std::string* s = v.Get<std::string>()) return "\"" + OneLine(*s) + "\"";
  // Other values in their plain text form, quoted: integers of other widths
  // as digits, anything else as its JSON text.
  if (const std::int8_t* i = v.Get<std::int8_t>()) return fmt::format("\"{}\"", *i);
  if (const std::int16_t* i = v.Get<std::int16_t>()) return fmt::format("\"{}\"", *i);
  if (const std::uint8_t* i = v.Get<std::uint8_t>()) return fmt::format("\"{}\"", *i);
  if (const std::uint16_t* i = v.Get<std::uint16_t>()) return fmt::format("\"{}\"", *i);
  if (const std::uint32_t* i = v.Get<std::uint32_t>()) return fmt::format("\"{}\"", *i);
  if (const std::uint64_t* i = v.Get<std::uint64_t>()) return fmt::format("\"{}\"", *i);
  if (const zs::Uint* i = v.Get<zs::Uint>()) return fmt::format("\"{}\"", i->v);
  // A value that can't be encoded is written as an empty quoted text, so the line stays complete.
  zarvo::base::Result<std::string> json = zt::MarshalJSON(v.Type(), v.Data());
  return "\"" + OneLine(json ? *json : std::string()) + "\"";
}

void WriteYAMLMap(std::string& out, const ValueTable& table, std::size_t indent);

void WriteYAMLList(std::string& out, std::string_view key, std::span<const zs::Any> items, std::size_t indent) {
  const std::string pad(indent, ' ');
  // An empty list is written out as [], because in YAML a key with nothing after it reads as null
  // and not as a list.
  if (items.empty()) {
    out += fmt::format("{}{}: []\n", pad, key);
    return;
  }
  out += fmt::format("{}{}:\n", pad, key);
  // Items are always scalars on one line; a map or list inside a list falls through to Scalar's
  // quoted JSON text.
  for (const zs::Any& item : items) out += fmt::format("{}  - {}\n", pad, Scalar(item));
}

// Nested maps recurse two blanks deeper for each level, and an empty one becomes {} for the same
// reason as the empty list.
void WriteYAMLMap(std::string& out, const ValueTable& table, std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const auto& [raw_key, value] : table) {
    const std::string key = OneLine(raw_key);
    if (const zt::AnyMap* m = value.Get<zt::AnyMap>()) {
      if (m->empty()) {
        out += fmt::format("{}{}: {{}}\n", pad, key);
      } else {
        out += fmt::format("{}{}:\n", pad, key);
        WriteYAMLMap(out, *m, indent + 2);
      }
    } else if (const zt::AnyList* l = value.Get<zt::AnyList>()) {
      WriteYAMLList(out, key, *l, indent);
    } else if (const std::vector<std::string>* sl = value.Get<std::vector<std::string>>()) {
      // Wrapped so that string lists share the list writer and its quoting.
      std::vector<zs::Any> items(sl->begin(), sl->end());
      WriteYAMLList(out, key, items, indent);
    } else {
      out += fmt::format("{}{}: {}\n", pad, key, Scalar(value));
    }
  }
}

}  // namespace

// A text without front matter gets one holding only the status, placed before the unchanged text.
// Otherwise the existing entry is replaced, or a new one goes where the reader will take it as a
// top level key.
std::string SetCardStatusInRaw(std::string_view text, std::string_view status) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return fmt::format("---\nstatus: {}\n---\n{}", status, text);
  const std::string line = fmt::format("status: {}", status);
  const std::vector<std::string_view> views = Views(s->lines);
  const std::vector<cards::FrontmatterEntry> entries = cards::ReadFrontmatterEntries(views);
  // The reader applies the last status entry; that one is rewritten, with
  // the lines it takes.
  for (std::size_t k = entries.size(); k-- > 0;) {
    const cards::FrontmatterEntry& e = entries[k];
    if (e.key != "status") continue;
    const auto first = s->lines.begin() + static_cast<std::ptrdiff_t>(e.line);
    *first = line;
    // An entry can span several lines; whatever followed its first line belonged to the old value
    // and would otherwise hang below the new one.
    s->lines.erase(first + 1, s->lines.begin() + static_cast<std::ptrdiff_t>(e.end));
    return Join(*s);
  }
  // The insertion point is worked out from the views before the lines change, so the views are
  // still good when used.
  Insert(s->lines, cards::TopLevelInsertionLine(views, entries), {line});
  return Join(*s);
}

// The value is written as given, so quoting is the caller's part. A card without front matter
// receives one here, unlike in SetDataBlockField, which returns such a text unchanged.
std::string SetKeyInDataBlock(std::string_view text, std::string_view key, std::string_view value) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return fmt::format("---\ndata:\n{}\n---\n{}", EntryLine("  ", key, value), text);
  std::optional<DataBlock> block = FindDataBlock(s->lines);
  if (!block) {
    s->lines.push_back("data:");
    s->lines.push_back(EntryLine("  ", key, value));
    return Join(*s);
  }
  const std::string needle = std::string(key) + ":";
  for (std::size_t i = block->head + 1; i < block->end; ++i) {
    std::string& l = s->lines[i];
    if (l.empty()) continue;
    if (Trim(l).find(needle) != std::string_view::npos) {
      l = std::string(LeadingSpaces(l), ' ') + std::string(key) + ": " + std::string(value);
      return Join(*s);
    }
  }
  // Goes directly after the last entry, ahead of any blank lines. With "data:", "  a: 1" and "" as
  // the last lines, adding b puts "  b: 2" before the empty one and leaves no gap.
  Insert(s->lines, block->end, {EntryLine(block->pad, key, value)});
  return Join(*s);
}

std::string RemoveKeyFromDataBlock(std::string_view text, std::string_view key) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return std::string(text);
  std::optional<DataBlock> block = FindDataBlock(s->lines);
  if (!block) return std::string(text);
  // Everything through the "data:" line is kept unseen; the loop then filters the block and
  // carries the lines after it over.
  std::vector<std::string> kept(s->lines.begin(), s->lines.begin() + static_cast<std::ptrdiff_t>(block->head + 1));
  bool removed = false;
  for (std::size_t i = block->head + 1; i < s->lines.size(); ++i) {
    const std::string& l = s->lines[i];
    // Past the block's end lines are only copied, so a top level entry with the same key is not
    // touched.
    if (i < block->end && !l.empty()) {
      if (std::optional<std::string_view> k = KeyOf(l); k && *k == key) {
        removed = true;
        continue;
      }
    }
    kept.push_back(l);
  }
  // Returns the input itself when the key was absent, so the caller gets an identical text rather
  // than a rejoined one.
  if (!removed) return std::string(text);
  s->lines = std::move(kept);
  return Join(*s);
}

std::string SetDataBlockField(std::string_view text, std::string_view key, std::string_view value) {
  std::optional<Split> s = SplitFrontmatter(text);
  // Without front matter this is a no-op: the text comes back as it was and nothing is reported.
  if (!s) return std::string(text);
  std::optional<DataBlock> block = FindDataBlock(s->lines);
  if (!block) {
    s->lines.push_back("data:");
    s->lines.push_back(EntryLine("  ", key, value));
    return Join(*s);
  }
  const std::string entry = EntryLine(block->pad, key, value);
  const std::string prefix = std::string(key) + ":";
  for (std::size_t i = block->head + 1; i < block->end; ++i) {
    if (Trim(s->lines[i]).starts_with(prefix)) {
      s->lines[i] = entry;
      return Join(*s);
    }
  }
  // Added below the blank lines that close the block, where the reader still takes it as one of
  // the block's entries.
  Insert(s->lines, EndWithBlanks(s->lines, *block), {entry});
  return Join(*s);
}

std::string SetTaskOutputsInDataBlock(std::string_view text, const std::optional<ValueTable>& outputs) {
  // Null is written when there are no outputs and also when encoding fails, so an older value
  // never stays in place as if it were current.
  std::string json = "null";
  if (outputs) {
    zarvo::base::Result<std::string> encoded = zt::MarshalJSON(*outputs);
    // The outputs become one line of JSON, which lets the single line editor store a nested table.
    if (encoded) json = OneLine(*encoded);
  }
  return SetDataBlockField(text, "task_outputs", json);
}

// Builds the whole entry, items included, as one string with line breaks inside it. That is fine
// because Join follows at once and nothing indexes the lines after the insertion. For the id t1 it
// is "  depends_on: " followed by "    - t1" on the next line; no ids give an explicit [].
std::string SetDependsOnInDataBlock(std::string_view text, const std::vector<std::string>& ids) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return std::string(text);
  std::optional<DataBlock> block = FindDataBlock(s->lines);
  const std::string pad = block ? block->pad : std::string("  ");
  std::string entry = pad + "depends_on: ";
  if (ids.empty()) {
    entry += "[]\n";
  } else {
    for (const std::string& id : ids) entry += "\n" + pad + "  - " + id;
    entry += "\n";
  }
  if (!block) {
    s->lines.push_back("data:");
    s->lines.push_back(entry);
    return Join(*s);
  }
  for (std::size_t i = block->head + 1; i < block->end; ++i) {
    const std::string_view t = Trim(s->lines[i]);
    if (t != "depends_on:" && !t.starts_with("depends_on: ")) continue;
    // The old entry goes with its items: the lines indented below it, and
    // "- " lines, which the reader takes as its items at any indentation.
    const std::size_t depth = LeadingSpaceOrTab(s->lines[i]);
    // The trailing blanks are included because the entry's own closing newline leaves an empty
    // line behind; taking it along keeps repeated edits from piling up gaps.
    const std::size_t end = EndWithBlanks(s->lines, *block);
    std::size_t j = i + 1;
    while (j < end && (s->lines[j].empty() || LeadingSpaceOrTab(s->lines[j]) > depth || IsListItem(s->lines[j]))) {
      ++j;
    }
    s->lines.erase(s->lines.begin() + static_cast<std::ptrdiff_t>(i),
                   s->lines.begin() + static_cast<std::ptrdiff_t>(j));
    Insert(s->lines, i, {entry});
    return Join(*s);
  }
  Insert(s->lines, EndWithBlanks(s->lines, *block), {entry});
  return Join(*s);
}

// Works on whichever form the include list has and does not look for the id first, so appending
// one that is already there lists it twice.
std::string AppendIncludeID(std::string_view text, std::string_view id) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return std::string(text);
  std::vector<std::string>& lines = s->lines;
  std::optional<IncludeLine> inc = FindInclude(lines);
  if (!inc) {
    if (std::optional<DataBlock> block = FindDataBlock(lines)) {
      const std::string& pad = block->pad;
      // A card with a data block but no include list gets the scope at the top of the block,
      // directly below "data:", at the block's own indentation.
      Insert(lines, block->head + 1, {pad + "scope:", pad + "  include:", fmt::format("{}    - {}", pad, id)});
    } else {
      lines.insert(lines.end(), {"data:", "  scope:", "    include:", fmt::format("      - {}", id)});
    }
    return Join(*s);
  }
  const std::string pad(inc->indent, ' ');
  const std::string item = fmt::format("{}  - {}", pad, id);
  // A bare include line also arrives here when items already stand below it, and the new id then
  // becomes the first of them; "[]" has to be rewritten, as items can't follow it.
  if (inc->value.empty() || inc->value == "[]") {
    lines[inc->index] = pad + "include:";
    Insert(lines, inc->index + 1, {item});
  } else if (inc->value.starts_with('[')) {
    std::vector<std::string> add;
    // An inline list is opened into one item per line, its order kept and the new id last: "[a,
    // b]" with c added becomes the items a, b and c.
    for (const std::string& existing : InlineItems(inc->value)) add.push_back(fmt::format("{}  - {}", pad, existing));
    add.push_back(item);
    lines[inc->index] = pad + "include:";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(inc->index + 1), add.begin(), add.end());
  } else {
    // For an include line with other text after the colon, the id goes below the items already
    // there.
    Insert(lines, IncludeItemsEnd(lines, *inc), {item});
  }
  return Join(*s);
}

// Handles the inline and the line form; without front matter or an include line the text comes
// back unchanged. What is left may be "[]" or a bare include line, and AppendIncludeID accepts
// both.
std::string RemoveFromScopeInclude(std::string_view text, std::string_view id) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return std::string(text);
  std::vector<std::string>& lines = s->lines;
  std::optional<IncludeLine> inc = FindInclude(lines);
  if (!inc) return std::string(text);
  const std::string pad(inc->indent, ' ');
  if (inc->value.starts_with('[')) {
    std::vector<std::string> items = InlineItems(inc->value);
    // Each item equal to the id goes, repeats included. Quotes are part of an item here, so the id
    // must match it as written.
    std::erase(items, std::string(id));
    lines[inc->index] = fmt::format("{}include: [{}]", pad, fmt::join(items, ", "));
    return Join(*s);
  }
  // One pass over the items, however many of them name the id.
  const std::string target = "- " + std::string(id);
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(inc->index + 1);
  const auto last = lines.begin() + static_cast<std::ptrdiff_t>(IncludeItemsEnd(lines, *inc));
  // remove_if only moves the kept lines forward; the erase then drops the leftovers up to the end
  // of the list and leaves the lines after it alone.
  lines.erase(std::remove_if(first, last, [&](const std::string& l) { return Trim(l) == target; }), last);
  return Join(*s);
}

// Rebuilds the block instead of patching it: the new scope goes directly below "data:", and old
// scope and include entries of the block are left out of the copy. The ids are written in the
// given order, repeats and all.
std::string SetIncludeListInDataBlock(std::string_view text, const std::vector<std::string>& ids) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return std::string(text);
  std::vector<std::string>& lines = s->lines;
  std::optional<DataBlock> block = FindDataBlock(lines);
  const std::string pad = block ? block->pad : std::string("  ");
  std::vector<std::string> scope{pad + "scope:"};
  if (ids.empty()) {
    // An empty list is stated outright, so the include key stays in the card with a value.
    scope.push_back(pad + "  include: []");
  } else {
    scope.push_back(pad + "  include:");
    for (const std::string& id : ids) scope.push_back(pad + "    - " + id);
  }
  if (!block) {
    lines.push_back("data:");
    lines.insert(lines.end(), scope.begin(), scope.end());
    return Join(*s);
  }
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(block->head + 1));
  out.insert(out.end(), scope.begin(), scope.end());
  std::size_t i = block->head + 1;
  // Each turn takes one blank line or one entry with the lines that belong to it. Since j starts
  // past i, the loop always moves on.
  while (i < block->end) {
    const std::string& l = lines[i];
    if (IsBlank(l)) {
      out.push_back(l);
      ++i;
      continue;
    }
    const std::size_t depth = LeadingSpaceOrTab(l);
    const std::optional<std::string_view> key = KeyOf(l);
    // An entry with an empty value also owns the "- " items below it.
    const bool owns_items = key && Trim(l).ends_with(':');
    std::size_t j = i + 1;
    while (j < block->end && !lines[j].empty() &&
           (LeadingSpaceOrTab(lines[j]) > depth || (owns_items && IsListItem(lines[j])))) {
      ++j;
    }
    // A line without a colon has no key, so its own text is compared and it is normally kept.
    const std::string_view k = key ? *key : Trim(l);
    // The old scope is dropped whole, with everything indented below it, because the new one above
    // replaces it.
    if (k != "scope" && k != "include") {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(j));
    }
    i = j;
  }
  // At this point i equals the block's end, so the rest of the front matter follows as it was.
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
  lines = std::move(out);
  return Join(*s);
}

// Gives lines ready to stand in a data block indented by two blanks: a table with cmd set to "ls"
// becomes "  exec:" and below it "    cmd: "ls"". A missing or empty table gives an empty text,
// which a caller can append without a check.
std::string DataExecBlock(const std::optional<ValueTable>& exec) {
  if (!exec || exec->empty()) return {};
  std::string out = "  exec:\n";
  WriteYAMLMap(out, *exec, 4);
  return out;
}

namespace {

// The data line "<key>: <written>" at the block's indentation, replaced
// where the block has the key at that indentation, else added at the
// block's end.
std::string SetCardDataLine(std::string_view text, std::string_view key, std::string_view written) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return fmt::format("---\ndata:\n  {}: {}\n---\n\n{}", key, written, text);
  std::vector<std::string>& lines = s->lines;
  // Blank lines closing the front matter go, so that an added line follows
  // the last entry rather than a gap.
  while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
  std::optional<DataBlock> block = FindDataBlock(lines);
  if (!block) {
    lines.push_back("data:");
    lines.push_back(fmt::format("  {}: {}", key, written));
    return Join(*s);
  }
  const std::string entry = fmt::format("{}{}: {}", block->pad, key, written);
  // The indentation is part of the prefix, so a key of the same name nested deeper in the block is
  // not mistaken for this one; the colon keeps longer keys that begin alike from matching.
  const std::string prefix = block->pad + std::string(key) + ":";
  for (std::size_t i = block->head + 1; i < block->end; ++i) {
    if (lines[i].starts_with(prefix)) {
      lines[i] = entry;
      return Join(*s);
    }
  }
  Insert(lines, EndWithBlanks(lines, *block), {entry});
  return Join(*s);
}

}  // namespace

// The value is placed between single quotes unchanged, so it must already be in the form YAML
// expects there.
std::string SetCardDataFieldInRaw(std::string_view text, std::string_view key, std::string_view value) {
  return SetCardDataLine(text, key, fmt::format("'{}'", value));
}

// Differs from the single quoted form in how YAML reads the value: inside double quotes a
// backslash starts an escape.
std::string SetCardDataStringInRaw(std::string_view text, std::string_view key, std::string_view value) {
  return SetCardDataLine(text, key, fmt::format("\"{}\"", value));
}

// Written without quotes, so the value reads back as a number and not as text.
std::string SetCardDataIntInRaw(std::string_view text, std::string_view key, std::int64_t value) {
  return SetCardDataLine(text, key, fmt::format("{}", value));
}

// Removes the one line where the key stands at the block's indentation, the form the three setters
// above write. Only the first match goes, and without a match the text returns unchanged.
std::string RemoveCardDataFieldInRaw(std::string_view text, std::string_view key) {
  std::optional<Split> s = SplitFrontmatter(text);
  if (!s) return std::string(text);
  std::optional<DataBlock> block = FindDataBlock(s->lines);
  if (!block) return std::string(text);
  const std::string prefix = block->pad + std::string(key) + ":";
  for (std::size_t i = block->head + 1; i < block->end; ++i) {
    if (!s->lines[i].starts_with(prefix)) continue;
    s->lines.erase(s->lines.begin() + static_cast<std::ptrdiff_t>(i));
    return Join(*s);
  }
  return std::string(text);
}

// A single text is read as an inline list, so "a, b" yields two ids. Null and kinds that are
// neither text nor list yield none, which spares callers a check of their own.
std::vector<std::string> ToStringSlice(const DataValue* value) {
  if (value == nullptr) return {};
  switch (value->kind) {
    case DataValue::Kind::kStringList:
    case DataValue::Kind::kFlowList: return value->items;
    case DataValue::Kind::kString: return InlineItems(value->text);
    default: return {};
  }
}

// The include list inside scope is preferred, the one directly in the data is the fallback. A null
// card or one without data has no ids.
std::vector<std::string> ScopeIncludeIDs(const cards::CardRecord* card) {
  if (card == nullptr || !card->Data) return {};
  const cards::DataMap& data = *card->Data;
  if (auto scope = data.find("scope"); scope != data.end() && scope->second.kind == DataValue::Kind::kMap) {
    const cards::DataMap& m = *scope->second.map;
    if (auto inc = m.find("include"); inc != m.end()) {
      std::vector<std::string> ids = ToStringSlice(&inc->second);
      // An empty list in scope does not settle the matter: with scope.include empty and a direct
      // include of a, the result is a.
      if (!ids.empty()) return ids;
    }
  }
  auto inc = data.find("include");
  return inc == data.end() ? std::vector<std::string>{} : ToStringSlice(&inc->second);
}

}  // namespace quillnest::project::workflowgraph
