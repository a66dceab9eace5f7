// Line-exact editors of a card's text for the workflow state kept in cards:
// the front-matter status line and single entries of the data block, and the
// readers that give list-valued data entries back as ids. The editors find
// the status entry and the data block through the card reader's own entries
// (cards::ReadFrontmatterEntries), and write a data entry at the indentation
// the block's entries are read at, so that what they write reads back as
// written.
//
// Every editor changes the lines of the one entry it is about and leaves
// every other line of the card (other keys, their order and layout,
// comments, the body) byte for byte. They are pure: no I/O, no locks, no
// validation, no failure. Callers read a card, apply editors, validate the
// new text and save it under the card's lock.
//
// Values are written verbatim; callers pass single-line ids and values. The
// exec writer, whose values come from outside, writes a line break inside a
// text as a blank so that a value can never open a line of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cards/cardstore_data.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project::workflowgraph {

// A table of dynamic values, as the exec settings and task outputs arrive.
using ValueTable = std::map<std::string, zarvo::schema::Any>;

// The status entry the reader applies (the last) becomes "status: <status>",
// with the lines it took; without one the line is added where it is read as
// a key of its own. A text without front matter gets one of its own.
std::string SetCardStatusInRaw(std::string_view text, std::string_view status);

// The first data-block line mentioning "<key>:" is rewritten keeping its
// indentation; otherwise "<key>: <value>" follows the block's last entry at
// the block's indentation ("  " when it has no lines).
// A text without front matter gets one holding the entry.
std::string SetKeyInDataBlock(std::string_view text, std::string_view key, std::string_view value);

// Deletes every data-block line of `key` at any depth; lines nested below a
// deleted line stay.
std::string RemoveKeyFromDataBlock(std::string_view text, std::string_view key);

// The first data-block line starting "<key>:" becomes "<key>: <value>" at
// the block's indentation; otherwise the entry is added at the end of the
// block.
std::string SetDataBlockField(std::string_view text, std::string_view key, std::string_view value);

// The "task_outputs" entry as one line of compact JSON (keys in byte order;
// an absent table is null).
std::string SetTaskOutputsInDataBlock(std::string_view text, const std::optional<ValueTable>& outputs);

// The "depends_on" entry with its list lines, in block form ("[]" when
// empty).
std::string SetDependsOnInDataBlock(std::string_view text, const std::vector<std::string>& ids);

// Adds `id` to the map's include list. An empty list or "[]" gets the id as
// its first block item; an inline list is rewritten in block form with the
// id last; without any include line a scope entry is made under "data:".
// The id is not looked for among the existing items.
std::string AppendIncludeID(std::string_view text, std::string_view id);

// Removes `id` from the include list; an inline list keeps its form
// ("include: []" when none remain).
std::string RemoveFromScopeInclude(std::string_view text, std::string_view id);

// Replaces the data block's "scope" entry (with everything nested in it) and
// any top-level "include" entry by a scope holding `ids`, directly under
// "data:".
std::string SetIncludeListInDataBlock(std::string_view text, const std::vector<std::string>& ids);

// The "exec" entry of a new task card ("" for an absent or empty table):
// keys in byte order, nested tables and lists indented by two, texts in
// double quotes, numbers as digits, an empty table as "{}".
std::string DataExecBlock(const std::optional<ValueTable>& exec);

// One data entry written as `'<value>'`: replaced where the block has the
// key at its own indentation, else added at the block's end; a text without
// front matter or without a data block gets one.
std::string SetCardDataFieldInRaw(std::string_view text, std::string_view key, std::string_view value);
// The same with the value in double quotes, and as decimal digits.
std::string SetCardDataStringInRaw(std::string_view text, std::string_view key, std::string_view value);
std::string SetCardDataIntInRaw(std::string_view text, std::string_view key, std::int64_t value);
// Removes the data block's first line of the key at the block's indentation
// (lines below it stay).
std::string RemoveCardDataFieldInRaw(std::string_view text, std::string_view key);

// A decoded data value as a list of texts: lists as they are; a text read as
// an inline list ("[a, b]" or "a, b"); anything else (and null) empty.
std::vector<std::string> ToStringSlice(const cards::DataValue* value);

// A map's member ids: data "scope" -> "include" when that is non-empty,
// else the data block's own "include".
std::vector<std::string> ScopeIncludeIDs(const cards::CardRecord* card);

}  // namespace quillnest::project::workflowgraph
