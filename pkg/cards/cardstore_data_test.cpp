// The card text format: the reader, the writers and the file names of ids,
// each as a table of texts.
#include "pkg/cards/cardstore_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::cards {
namespace {

using Strings = std::vector<std::string>;

// Each case is compared as a whole record, so a field that `want` leaves alone is asserted to hold
// its default, not ignored. `want` is a plain function pointer, so the lambdas in the table must
// stay captureless.
struct DecodeCase {
  const char* name;
  std::string text;
  void (*want)(CardRecord&);  // sets the expected fields; Raw is the text
};

// A free function, because the captureless lambda that needs this value can call it but could not
// capture a local. "inputs" is a block list and "k" a flow array, so the expected kinds differ
// although both hold texts.
DataMap DataExample() {
  return DataMap{
      {"inputs", DataValue::StringList({"a"})},
      {"mode", DataValue::String("fast")},
      {"on", DataValue::Bool(true)},
      {"n", DataValue::String("3")},
      {"nested", DataValue::Map(DataMap{{"k", DataValue::FlowList({"a", "b"})}})},
  };
}

// The reader is given the id "given" in each case, so a title of "given" means that the text
// supplied no usable id of its own.
TEST(DecodeCard, Table) {
  const std::vector<DecodeCase> cases = {
      {"fields and body", "---\nid: a\ntype: task\nstatus: In Progress\n---\n\nBody",
       [](CardRecord& r) {
         r.Title = "a";
         r.Type = "task";
         r.Status = "doing";
         // The blank line between the closer and the text is trimmed away, so the body starts at
         // "Body".
         r.Body = "Body";
       }},
      {"every scalar key, quotes removed",
       "---\nid: 'q'\ntype: \"wiki\"\ncreated: \"2026-01-02T03:04:05Z\"\nmodified: '2026'\ndue: tomorrow\n"
       "priority: 'High'\nparent: \"p\"\nstandalone: \"TRUE\"\nlist: [l1, l2]\n---\n",
       [](CardRecord& r) {
         r.Title = "q";
         r.Type = "wiki";
         r.List = Strings{"l1", "l2"};
         r.Created = "2026-01-02T03:04:05Z";
         r.Modified = "2026";
         r.Due = "tomorrow";
         r.Priority = "High";
         r.Parent = "p";
         // The card's own flag is read without regard to quotes or case. Booleans inside a data
         // block are stricter: there "True" stays a text.
         r.Standalone = true;
       }},
      {"no id keeps the given one; empty id too; later id wins", "---\nid:\ntype: a\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         r.Type = "a";
       }},
      {"later non-empty id wins", "---\nid: one\nid: two\nid:\n---\n", [](CardRecord& r) { r.Title = "two"; }},
      {"unknown status kept as written", "---\nstatus: ' Weird '\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // The quotes go but the spaces inside them stay, as the line is trimmed before the value
         // is unquoted. A status the normaliser does not know is passed through, not blanked.
         r.Status = " Weird ";
       }},
      {"block ends at dashes inside a line", "---\nid: a\nnote: x---tail text\nid: b\n",
       [](CardRecord& r) {
         r.Title = "a";
         // The "---" after "x" closes the block, so the later "id: b" is body text and cannot
         // override the title "a".
         r.Body = "tail text\nid: b";
       }},
      {"byte-order mark: no front matter", "\xEF\xBB\xBF---\nid: a\n---\nBody",
       [](CardRecord& r) { r.Title = "given"; }},
      {"leading blank line: no front matter", "\n---\nid: a\n---\nBody", [](CardRecord& r) { r.Title = "given"; }},
      {"no closer: no front matter", "---\nid: a\ntags: [x]\n", [](CardRecord& r) { r.Title = "given"; }},
      {"tags as a block list", "---\ntags:\n- x\n\n  - 'y'\n- x\nid: a\n---\n",
       [](CardRecord& r) {
         // The title shows where the list stops: the blank line and the indented item belong to
         // the list, and "id: a" is the first line handed back as a key.
         r.Title = "a";
         r.Tags = Strings{"x", "y"};
       }},
      {"tags inline", "---\ntags: [x, \"y\", x, '', ]\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // Of the five pieces, the second x is a duplicate, and both '' and the piece after the
         // last comma are empty, which leaves x and y.
         r.Tags = Strings{"x", "y"};
       }},
      {"quotes do not protect commas", "---\ntags: [\"a,b\"]\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // Splitting comes first and gives the pieces "a and b", each with one quote mark. Neither
         // is quoted at both ends, so unquoting leaves them as they are.
         r.Tags = Strings{"\"a", "b\""};
       }},
      {"indented structure under another key is skipped", "---\nid: a\nmeta:\n  id: zz\n\n  more: 1\ntype: t\n---\n",
       [](CardRecord& r) {
         // "meta:" has no value, so it takes the indented lines below it, across the blank one.
         // Otherwise "id: zz", being later, would replace the title.
         r.Title = "a";
         r.Type = "t";
       }},
      {"data block",
       "---\nid: a\ndata:\n  inputs:\n    - a\n  mode: 'fast'\n  on: true\n  n: 3\n  nested:\n    k: [a, b]\n---\n",
       [](CardRecord& r) {
         r.Title = "a";
         r.Data = DataExample();
       }},
      {"keys after an indented data block are read", "---\ndata:\n  x: 1\nstatus: WIP\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         r.Status = "doing";
         // The first data line sets a base indentation of 2, so "status: WIP" at 0 ends the block
         // and is read as the card's own status.
         r.Data = DataMap{{"x", DataValue::String("1")}};
       }},
      {"unindented line after data: joins the data block", "---\ndata:\nstatus: done\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // The first line under "data:" is not indented, so the base is 0 and the line is data.
         // The card's Status stays empty, and the value is kept as a text.
         r.Data = DataMap{{"status", DataValue::String("done")}};
       }},
      {"data with nothing under it is an empty map", "---\ndata:\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // An empty map is not the same as an absent one: a bare "data:" line gives a present
         // Data, while "data: x" leaves it without a value.
         r.Data = DataMap{};
       }},
      {"data with a value on its line stays absent", "---\ndata: x\n---\n", [](CardRecord& r) { r.Title = "given"; }},
      {"numbers, null and remarks stay text",
       "---\ndata:\n  n: 42\n  z: null\n  r: v # note\n  q: \"'\n  f: false\n  e: []\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // Nothing is cut at "#", and a value whose first and last quotes differ keeps both. "[]"
         // becomes a flow list without items, not an empty text.
         r.Data = DataMap{{"n", DataValue::String("42")},       {"z", DataValue::String("null")},
                          {"r", DataValue::String("v # note")}, {"q", DataValue::String("\"'")},
                          {"f", DataValue::Bool(false)},        {"e", DataValue::FlowList({})}};
       }},
      {"empty nested value, later duplicate key wins, deeper line read at block level",
       "---\ndata:\n  a:\n  b: 1\n      c: 2\n  b: 3\n  'k': x\nno colon\n---\n",
       [](CardRecord& r) {
         r.Title = "given";
         // "b" follows "a" at the same indentation, so "a" has no block and is an empty text. "c"
         // is deeper but stands under a key that has a value, so it joins the current map. Keys
         // are not unquoted, hence 'k' with its quotes. "no colon" at indentation 0 ends the block
         // and yields no key.
         r.Data = DataMap{{"a", DataValue::String("")},
                          {"b", DataValue::String("3")},
                          {"c", DataValue::String("2")},
                          {"'k'", DataValue::String("x")}};
       }},
      {"nested block ends at its key's indentation",
       "---\ndata:\n  outer:\n    inner:\n      deep: yes\n    mid: 1\n  top: 2\nid: a\n---\n",
       [](CardRecord& r) {
         r.Title = "a";
         // "mid" at indentation 4 closes the block of "inner", and "top" at 2 closes that of
         // "outer". "yes" is a text, as only "true" and "false" are booleans.
         r.Data = DataMap{
             {"outer", DataValue::Map(DataMap{{"inner", DataValue::Map(DataMap{{"deep", DataValue::String("yes")}})},
                                              {"mid", DataValue::String("1")}})},
             {"top", DataValue::String("2")}};
       }},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CardRecord want;
    c.want(want);
    // Raw must equal the input byte for byte, even where no front matter is found. In those cases
    // it is the only place the content appears, since Body is expected to stay empty.
    want.Raw = c.text;
    EXPECT_EQ(DecodeCard("given", c.text), want);
  }
}

TEST(DecodeCard, ListItemsAndIndentedBlocks) {
  const std::vector<std::string_view> lines = {"", "- a", "-", "  - \"b\"", "", "x: 1", "  y", "z"};
  ListItems items = CollectListItems(lines, 1);
  EXPECT_EQ(items.items, (Strings{"a", "b"}));
  // The blank line at index 4 is consumed with the list, so the answer is the index of "x: 1".
  EXPECT_EQ(items.next, 5u);
  EXPECT_EQ(SkipIndentedBlock(lines, 6), 7u);
  // A start equal to the number of lines is allowed and is returned unchanged.
  EXPECT_EQ(SkipIndentedBlock(lines, 8), 8u);
  EXPECT_EQ(FirstTagLineValue(std::vector<std::string_view>{"id: a", "  tags: ['p', q]", "tags: [r]"}), "p");
  // The first "tags" line decides even when it has no inline value; the later one is not
  // consulted.
  EXPECT_EQ(FirstTagLineValue(std::vector<std::string_view>{"tags:", "tags: [r]"}), "");
}

// A lone quote or a lone "[" is too short to be a pair and stays text. The empty piece between the
// commas of the flow array is dropped.
TEST(DecodeCard, Scalars) {
  struct Case {
    std::string in;
    DataValue want;
  };
  const std::vector<Case> cases = {
      {"'x'", DataValue::String("x")},     {"\"\"", DataValue::String("")},
      {"'", DataValue::String("'")},       {"true", DataValue::Bool(true)},
      {"True", DataValue::String("True")}, {"[a, 'b', , \"c\"]", DataValue::FlowList({"a", "b", "c"})},
      {"[", DataValue::String("[")},       {"3.5", DataValue::String("3.5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseScalarValue(c.in), c.want);
  }
}

// Shared by the tables of the text rewriters. A case whose `in` equals `want` asserts that the
// text comes back byte for byte.
struct RewriteCase {
  const char* name;
  std::string in;
  std::string want;
};

// A rewritten line is replaced whole, so "status:   WIP  " also loses its extra spaces. Where
// "data:" is followed by an unindented status line, that line belongs to the data block, and only
// the earlier one is the card's to rewrite.
TEST(NormalizeCardStatusInRaw, Table) {
  const std::vector<RewriteCase> cases = {
      {"canonical in other case", "---\nid: a\nstatus: Done\n---\nbody", "---\nid: a\nstatus: done\n---\nbody"},
      {"alias, untrimmed line", "---\nstatus:   WIP  \ntags: [x]\n---\n", "---\nstatus: doing\ntags: [x]\n---\n"},
      {"quoted value stays", "---\nstatus: 'Done'\n---\n", "---\nstatus: 'Done'\n---\n"},
      {"unknown value stays", "---\nstatus: Shipped\n---\n", "---\nstatus: Shipped\n---\n"},
      {"already canonical", "---\nstatus: done\n---\n", "---\nstatus: done\n---\n"},
      {"indented line stays", "---\ndata:\n  status: Done\n---\n", "---\ndata:\n  status: Done\n---\n"},
      {"status held by an unindented data block stays", "---\nstatus: Done\ndata:\nstatus: Done\n---\n",
       "---\nstatus: done\ndata:\nstatus: Done\n---\n"},
      {"body line stays", "---\nid: a\n---\nstatus: Done\n", "---\nid: a\n---\nstatus: Done\n"},
      {"no front matter", "status: Done\n", "status: Done\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeCardStatusInRaw(c.in), c.want);
  }
}

// An entry counts only when it starts in the first column and belongs to the card: the indented
// "modified" stays, and so does a "created" that an unindented data block has taken. When every
// line goes, the two markers remain.
TEST(StripFrontmatterFields, Table) {
  const std::vector<std::string_view> keys = {kKeyCreated, kKeyModified};
  const std::vector<RewriteCase> cases = {
      {"stamps and trailing blanks go", "---\nid: a\ncreated: \"x\"\n modified: kept\nmodified: y\n\n \n---\nbody",
       "---\nid: a\n modified: kept\n---\nbody"},
      {"nothing to strip", "---\nid: a\n---\n", "---\nid: a\n---\n"},
      {"everything stripped", "---\ncreated: x\n---", "---\n---"},
      {"data entries stay", "---\ncreated: x\ndata:\ncreated: d\n---\n", "---\ndata:\ncreated: d\n---\n"},
      {"no front matter", "created: x\n", "created: x\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripFrontmatterFields(c.in, keys), c.want);
  }
}

TEST(EnsureCardMeta, Table) {
  const auto now = zarvo::base::Time::ParseRFC3339("2026-12-27T08:30:00.5+08:00");
  // An assertion rather than an expectation, because the loop below dereferences `now`.
  ASSERT_TRUE(now.has_value());
  // The expected stamp is quoted, drops the half second of `now` and keeps its +08:00 offset
  // instead of converting to UTC.
  const std::string t = "\"2026-12-27T08:30:00+08:00\"";
  // Missing lines are added in a fixed order after the ones already there, which are not moved. A
  // parent appears only when the tags line names a first tag inline, so "tags: []" and a block
  // list give none.
  const std::vector<RewriteCase> cases = {
      {"tags only: the rest and a parent are added", "---\ntags: [p, q]\n---\nBody",
       "---\ntags: [p, q]\nid: c/1\ntype: wiki\ncreated: " + t + "\nmodified: " + t + "\nparent: p\n---\nBody"},
      {"plain text gets a full header", "  hello\n\n",
       "---\nid: c/1\ntype: wiki\ntags: []\ncreated: " + t + "\nmodified: " + t + "\n---\n\nhello"},
      {"empty block: every line on its own", "---\n---\nB",
       "---\nid: c/1\ntype: wiki\ntags: []\ncreated: " + t + "\nmodified: " + t + "\n---\nB"},
      {"complete header: only trailing blanks go",
       "---\nid: x\ntype: task\ntags: []\ncreated: a\nmodified: b\nparent: z\n\n---\n",
       "---\nid: x\ntype: task\ntags: []\ncreated: a\nmodified: b\nparent: z\n---\n"},
      {"indented keys do not count; tag without inline value gives no parent",
       "---\n  id: q\ntype: t\ntags:\n- x\ncreated: a\nmodified: b\n---\n",
       "---\n  id: q\ntype: t\ntags:\n- x\ncreated: a\nmodified: b\nid: c/1\n---\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnsureCardMeta("c/1", c.in, *now), c.want);
  }
}

// A data block that is empty or not indented takes every line after it, so
// the added keys go above it and the data stays as it was.
TEST(EnsureCardMeta, AddedKeysStayOutOfTheDataBlock) {
  const auto now = zarvo::base::Time::ParseRFC3339("2026-12-27T08:30:00Z");
  ASSERT_TRUE(now.has_value());
  struct Case {
    const char* name;
    std::string text;
    DataMap data;
  };
  const std::vector<Case> cases = {
      {"unindented",
       "---\nid: c\ndata:\nparent: y\nk: v\n---\n",
       {{"parent", DataValue::String("y")}, {"k", DataValue::String("v")}}},
      {"empty", "---\nid: c\ndata:\n---\n", {}},
      {"indented", "---\nid: c\ndata:\n  k: v\n---\n", {{"k", DataValue::String("v")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is decoded instead of compared as text, so the test pins what a reader sees and
    // not the exact place of the added lines.
    const CardRecord rec = DecodeCard("c", EnsureCardMeta("c", c.text, *now));
    EXPECT_EQ(rec.Type, "wiki");
    EXPECT_EQ(rec.Created, "2026-12-27T08:30:00Z");
    // Must stay empty even in the case whose data holds "parent: y": that key belongs to the data,
    // and without tags the writer adds no parent.
    EXPECT_EQ(rec.Parent, "");
    ASSERT_TRUE(rec.Data.has_value());
    EXPECT_EQ(*rec.Data, c.data);
  }
}

// Nesting deeper than the reader goes is read to its limit, the rest passed
// over, and the keys after it are read as ever.
TEST(DecodeCard, DeepNestingStopsAtTheLimit) {
  std::string text = "---\ndata:\n";
  // Line i is indented by i spaces, so each key nests in the one before it. The text comes to
  // about 18 million characters.
  for (std::size_t i = 1; i <= 6000; ++i) text += std::string(i, ' ') + "k:\n";
  // "after" has the indentation of the first "k", so it belongs to the outermost data map.
  // "status" at indentation 0 ends the data block.
  text += " after: 1\nstatus: done\n---\n";
  const CardRecord rec = DecodeCard("c", text);
  EXPECT_EQ(rec.Status, "done");
  ASSERT_TRUE(rec.Data.has_value());
  EXPECT_EQ(rec.Data->at("after"), DataValue::String("1"));
  // Counting starts at 1 because the data block is itself a level. The "k" in map 64 is then the
  // empty text, and the lines indented 65 and deeper have left no trace.
  std::size_t depth = 1;
  // A raw pointer is enough here, as `rec` holds the outer map and, through shared pointers, the
  // nested ones for the whole walk.
  const DataMap* level = &*rec.Data;
  while (level->at("k").kind == DataValue::Kind::kMap) {
    level = level->at("k").map.get();
    ++depth;
  }
  EXPECT_EQ(level->at("k"), DataValue::String(""));
  EXPECT_EQ(depth, kMaxDataDepth);
}

TEST(EnsureCardMeta, GeneratedHeaderReadsBack) {
  const auto now = zarvo::base::Time::ParseRFC3339("2026-12-27T08:30:00Z");
  ASSERT_TRUE(now.has_value());
  // The id passed to the reader differs on purpose: the title "c" can only come from the line the
  // writer added.
  CardRecord rec = DecodeCard("other", EnsureCardMeta("c", "---\ntags: [p]\n---\nBody", *now));
  EXPECT_EQ(rec.Title, "c");
  EXPECT_EQ(rec.Type, "wiki");
  EXPECT_EQ(rec.Tags, (Strings{"p"}));
  EXPECT_EQ(rec.Created, "2026-12-27T08:30:00Z");
  EXPECT_EQ(rec.Modified, "2026-12-27T08:30:00Z");
  EXPECT_EQ(rec.Parent, "p");
  EXPECT_EQ(rec.Body, "Body");
  // The indented id is read, but the writer's own later line wins.
  EXPECT_EQ(DecodeCard("x", EnsureCardMeta("c", "---\n  id: q\n---\n", *now)).Title, "c");
}

// In "------" the closer is found at the fourth character, directly after the opener. That text is
// expected back unchanged, with no line break put between the two.
TEST(NormalizeFrontmatterCloser, Table) {
  const std::vector<RewriteCase> cases = {
      {"closer inside a line", "---\nid: a---\nbody", "---\nid: a\n---\nbody"},
      {"closer on its own line", "---\nid: a\n---\nbody", "---\nid: a\n---\nbody"},
      {"closer right after the opener", "------\nbody", "------\nbody"},
      {"no closer", "---\nid: a", "---\nid: a"},
      {"no front matter", "text---", "text---"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeFrontmatterCloser(c.in), c.want);
  }
}

TEST(RepairCardStatus, RewritesOnce) {
  CardRecord card = DecodeCard("a", "---\nstatus: WIP\n---\n");
  // Decoding already normalises Status but leaves Raw as read. The repair therefore reports true
  // for the change in Raw, and the second call finds nothing left to change.
  EXPECT_EQ(card.Status, "doing");
  EXPECT_TRUE(RepairCardStatus(card));
  EXPECT_EQ(card.Raw, "---\nstatus: doing\n---\n");
  EXPECT_FALSE(RepairCardStatus(card));

  CardRecord plain = DecodeCard("a", "---\nid: a\n---\n");
  EXPECT_FALSE(RepairCardStatus(plain));
  CardRecord odd = DecodeCard("a", "---\nstatus: Shipped\n---\n");
  EXPECT_FALSE(RepairCardStatus(odd));
  EXPECT_EQ(odd.Status, "Shipped");
}

TEST(ParseFrontmatterString, Table) {
  // "id" occurs twice and the first one counts here, giving "a", whereas a full decode lets the
  // last win and would give "b". Single quotes are not among the trimmed characters, and "owner"
  // lies after the closer, so it is not found.
  const std::string text = "---\nid: \"a\"\ntags: [x, y]\n  parent: p\nname: 'n'\nid: b\n---\nowner: body\n";
  struct Case {
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"id", "a"}, {"tags", "x, y"}, {"parent", "p"}, {"name", "'n'"}, {"owner", ""}, {"missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ParseFrontmatterString(text, c.key), c.want);
  }
  EXPECT_EQ(ParseFrontmatterString("id: a\n", "id"), "");
}

// In most tables `file` is a full name with its extension; the test of DecodeCardID uses it for
// the bare encoded name.
struct IDCase {
  std::string id;
  std::string file;
};

// Each case is checked in both directions. "%" must itself be escaped, or an id that contains
// "%2F" could not be told from one with a slash. Byte 0x7F and bytes above it are kept.
TEST(CardIDs, EncodeTable) {
  const std::vector<IDCase> cases = {
      {"a/b:c?", "a%2Fb%3Ac%3F.md"},
      {"50%", "50%25.md"},
      {"a\tb", "a%09b.md"},
      {"*|\"<>\\", "%2A%7C%22%3C%3E%5C.md"},
      {"with space, caf\xC3\xA9 \x7F", "with space, caf\xC3\xA9 \x7F.md"},
      {"skill:x", "skill%3Ax.md"},
  };
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CardFileName(c.id), c.file);
    EXPECT_EQ(CardTitleFromFileName(c.file).id, c.id);
  }
}

// "%41" would be a letter, which the encoder never escapes, so it stays. Lower-case digits are
// accepted in "%2f". In "%%25" the first "%" starts no escape and is kept, and decoding resumes at
// the second, giving "%%".
TEST(CardIDs, DecodeKeepsWhatTheEncoderNeverWrites) {
  const std::vector<IDCase> cases = {
      {"%41", "%41"}, {"a/b", "a%2fb"}, {"%", "%"}, {"x%2", "x%2"}, {"%zz", "%zz"}, {"%%", "%%25"}, {"%", "%25"},
  };
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(DecodeCardID(c.file), c.id);
  }
}

TEST(CardIDs, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    // The second copy of the byte follows a literal "%", which checks that an escaped percent sign
    // does not merge with what comes after it.
    const std::string id = std::string("x") + static_cast<char>(b) + "%" + static_cast<char>(b);
    EXPECT_EQ(DecodeCardID(EncodeCardID(id)), id) << b;
  }
}

// This mapping cannot be inverted: "a/b" and "a_b" share one name. So, unlike the canonical names,
// these are not read back. An id ending in ".md" does not get the extension twice.
TEST(CardIDs, LegacyNames) {
  const std::vector<IDCase> cases = {
      {"a/b:c", "a_b%3Ac.md"},
      {"a\\b%", "a_b%25.md"},
      {"x.md", "x.md"},
      {"t\tab", "t\tab.md"},
  };
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(LegacyCardFileName(c.id), c.file);
  }
}

TEST(CardIDs, BarePercentNames) {
  const std::vector<IDCase> cases = {
      {"100%", "100%.md"},
      {"50%/x", "50%%2Fx.md"},
      {"plain", ""},  // no "%"
      {"a%25", ""},   // "a%25.md" stands for "a%"
      {"skill:%", "skill%3A%.md"},
  };
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(BarePercentFileName(c.id), c.file);
    // An empty result means there is no such name, so there is nothing to read back. Otherwise the
    // name must lead to the same id: in "50%%2Fx.md" the first "%" is kept and "%2F" becomes the
    // slash.
    if (!c.file.empty()) {
      EXPECT_EQ(CardTitleFromFileName(c.file).id, c.id);
    }
  }
}

// The older "skill$" prefix is turned into "skill:" and flagged, while the escaped form gives the
// same id without the flag. A name without the extension is taken whole.
TEST(CardIDs, TitleFromFileName) {
  struct Case {
    std::string file;
    std::string id;
    bool legacy;
  };
  const std::vector<Case> cases = {
      {"skill$foo.md", "skill:foo", true},
      {"skill%3Afoo.md", "skill:foo", false},
      {".md", "", false},
      {"a%2Fb.md", "a/b", false},
      {"plain", "plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FileNameTitle got = CardTitleFromFileName(c.file);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.legacy_skill, c.legacy);
  }
}

}  // namespace
}  // namespace quillnest::cards
