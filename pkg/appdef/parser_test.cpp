// The reader of app definitions: the app block's shape, the value forms,
// the blocks and their diagnostics, line numbers and the schema text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/appdef/appdef.h"

namespace quillnest::appdef {
namespace {

// A definition with `body` inside a complete app block; the body starts on
// line 3.
std::string App(const std::string& body) { return "app Demo {\n  id: \"app.demo\"\n" + body + "\n}\n"; }

// Takes a whole text. Tests that need just a few fields wrap them with App first, which is why so
// many expected line numbers start at 3.
ParseResult Parse(const std::string& text) { return ParseFile(text); }

// Faults in the app block itself leave no record: the error and the single diagnostic carry the
// same message.
TEST(ParseFileShape, AppBlockFaultsEndTheRunWithOneDiagnostic) {
  struct Case {
    std::string text;
    // Zero where no app block was found, so there is no line to point at.
    std::int64_t line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"// only a comment\n\n  /* and a block */\n", 0, "empty .appdef file"},
      {"application: x\nfoo {}\n", 0, "missing top-level 'app' block declaration"},
      {"app{\n}\n", 0, "missing top-level 'app' block declaration"},
      {"\napp Demo{\n  id: x\n}\n", 2, "expected '{' after app name \"Demo{\""},
      {"app {\n  id: x\n}\n", 1, "expected '{' after app name \"{\""},
      {"app Demo", 1, "expected app name after 'app' keyword"},
      {"app Demo {\n  id: x\n", 1, "app block: unterminated block (missing closing '}')"},
      {"app Demo {\n  id: x\n  }\n}\n", 4,
       "content after app block (unbalanced braces? 2 bytes starting \"}\") \u2014 declarations after this point "
       "were not parsed"},
  };
  for (const Case& c : cases) {
    const ParseResult r = Parse(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(r.Def.has_value());
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Text(), c.message);
    // The size is asserted first because the next line indexes the list.
    ASSERT_EQ(r.Diagnostics.size(), 1u);
    EXPECT_EQ(r.Diagnostics[0], (Diagnostic{c.line, c.message}));
  }
}

// Lines before the app line give neither fields nor diagnostics, even one shaped like a field.
TEST(ParseFileShape, LinesBeforeTheAppLineAreIgnored) {
  const ParseResult r = Parse("stray words here\nfoo: bar\napp Demo {\n  id: app.demo\n}\n");
  ASSERT_TRUE(r.Def.has_value());
  EXPECT_TRUE(r.Diagnostics.empty());
  EXPECT_EQ(r.Def->Meta.ID, "app.demo");
  // With no name field the label after the app keyword serves as the name.
  EXPECT_EQ(r.Def->Meta.Name, "Demo");
}

// Without an opening brace the callable takes the fields below it along. The version and name
// lines are therefore not read as fields of the app: the version stays empty and the name stays
// the label.
TEST(ParseFileShape, CallableWithoutBraceSwallowsTheRest) {
  const ParseResult r = Parse(App("  callable ping\n  request: X\n  version: 1\n  name: Other"));
  ASSERT_TRUE(r.Def.has_value());
  ASSERT_EQ(r.Diagnostics.size(), 1u);
  EXPECT_EQ(r.Diagnostics[0], (Diagnostic{3, "callable: unterminated block (missing closing '}')"}));
  EXPECT_TRUE(r.Def->Callables.empty());
  EXPECT_TRUE(r.Def->Meta.Version.empty());
  EXPECT_EQ(r.Def->Meta.Name, "Demo");
}

// The open quote hides the brace meant to close the bundle. By the rules of MatchBrace the whole
// text still balances, as the quote after the 1 ends the quoted state and the brace behind it
// counts, so the app block is read and just the bundle is lost.
TEST(ParseFileShape, AnOpenQuoteLeavesTheBlockUnterminated) {
  const ParseResult r = Parse(App("  bundle {\n    title: \"open\n  }\n  version: 1\" }"));
  ASSERT_TRUE(r.Def.has_value()) << r.Error->Text();
  ASSERT_EQ(r.Diagnostics.size(), 1u);
  EXPECT_EQ(r.Diagnostics[0], (Diagnostic{3, "bundle: unterminated block (missing closing '}')"}));
  EXPECT_TRUE(r.Def->Bundles.empty());
  // The version line is still read as a field. Its value does not begin with a quote, so Unquote
  // would leave it whole, stray quote and brace included.
  EXPECT_EQ(r.Def->Meta.Version, "1\" }");
}

TEST(ParseFileValues, ValueFormsReadAsTheLanguageSays) {
  const ParseResult r =
      Parse(App("  permissions: [map<a, b>, c]\n"
                "  event e {\n  }\n"
                "  callable a {\n    streaming: True\n    timeout: 500us\n    watch: [a, \"b\", , c]\n  }\n"
                "  callable b {\n    streaming: \"true\"\n    timeout_ms: 900000\n  }\n"
                "  callable c {\n    streaming: yes\n    timeout: 1m30s\n    request: \"Item\"\n  }\n"
                "  bundle {\n    description: one\\ntwo\n    tools: [a, \"b\", , c]\n  }\n"
                "  bundle {\n    description: C:\\\\dir\\\\file\n  }\n"
                "  bundle {\n    description: a\\\\nb\n  }\n"));
  ASSERT_TRUE(r.Def.has_value());
  EXPECT_TRUE(r.Diagnostics.empty()) << r.Diagnostics[0].Error();
  const AppDef& d = *r.Def;
  // The comma inside the angle brackets does not split the element.
  EXPECT_EQ(d.Meta.Permissions, (std::vector<std::string>{"map<a, b>", "c"}));
  ASSERT_EQ(d.Callables.size(), 3u);
  EXPECT_TRUE(d.Callables[0].Streaming);
  // 500us is half a millisecond, which truncates to zero.
  EXPECT_EQ(d.Callables[0].TimeoutMs, 0);
  // A watch list is read as strings: "b" loses its quotes and the gap between two commas stays as
  // an empty element. Compare the tools list below, which is read as identifiers.
  EXPECT_EQ(d.Callables[0].Watch, (std::vector<std::string>{"a", "b", "", "c"}));
  // Quotes are part of the raw value here, so a quoted true does not count as true; neither does
  // yes.
  EXPECT_FALSE(d.Callables[1].Streaming);
  EXPECT_EQ(d.Callables[1].TimeoutMs, 900000);
  EXPECT_FALSE(d.Callables[2].Streaming);
  // One minute and 30 seconds: 60000 + 30000.
  EXPECT_EQ(d.Callables[2].TimeoutMs, 90000);
  // Type references keep their quotes, unlike titles or versions.
  EXPECT_EQ(d.Callables[2].Request, "\"Item\"");
  ASSERT_EQ(d.Bundles.size(), 3u);
  EXPECT_EQ(d.Bundles[0].Description, "one\ntwo");
  // As identifiers the elements keep their quotes, and the empty one is dropped.
  EXPECT_EQ(d.Bundles[0].Tools, (std::vector<std::string>{"a", "\"b\"", "c"}));
  // The text holds no backslash followed by n, so no escape is resolved and both double
  // backslashes stay.
  EXPECT_EQ(d.Bundles[1].Description, "C:\\\\dir\\\\file");
  // Here the text holds two backslashes and an n. The pair becomes one backslash, and the n after
  // it is an ordinary letter, so no line feed appears.
  EXPECT_EQ(d.Bundles[2].Description, "a\\nb");
}

// A fault inside the app block costs one diagnostic and leaves the record in place.
TEST(ParseFileValues, UnreadableValuesGiveOneDiagnosticEach) {
  struct Case {
    std::string body;
    // Empty where the wording is not compared and just the count and the line matter.
    std::string message;
  };
  // The quoted 5 fails because its quotes reach the number reader. A single "[" fails as a list
  // because it cannot be both the opening and the closing bracket. The stray line at the end is
  // cut to its first 40 bytes before the dots.
  const std::vector<Case> cases = {
      {"  callable x {\n    timeout_ms: \"5\"\n  }",
       "callable \"x\": invalid timeout_ms \"\\\"5\\\"\": strconv.ParseInt: parsing \"\\\"5\\\"\": invalid syntax"},
      {"  callable x {\n    timeout: 5 s\n  }", ""},
      {"  callable x {\n    watch: a\n  }", "callable \"x\": invalid watch list: expected array literal, got \"a\""},
      {"  callable x {\n    watch: [\n  }", "callable \"x\": invalid watch list: expected array literal, got \"[\""},
      {"  bundle {\n    tools: nope\n  }", "bundle tools: expected array literal, got \"nope\""},
      {"  permissions: all", "permissions: expected array literal, got \"all\""},
      {"  listen app_event {\n    filter: any\n  }",
       "listen \"app_event\": unexpected field \"filter\" \u2014 phase 1 takes no fields; filters arrive with "
       "per-event scoping"},
      {"  callable {\n    request: X\n  }", "callable: expected id and '{'"},
      {"  entrypoint view\n  {\n  }", ""},
      {"  entrypoint {}", "entrypoint: expected 'kind id { ... }'"},
      {"  = what is this line doing here at all, really",
       "unexpected content: \"= what is this line doing here at "
       "all, r...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ParseResult r = Parse(App(c.body));
    ASSERT_TRUE(r.Def.has_value());
    ASSERT_EQ(r.Diagnostics.size(), 1u);
    EXPECT_EQ(r.Diagnostics[0].Line, 3);
    if (!c.message.empty()) {
      EXPECT_EQ(r.Diagnostics[0].Message, c.message);
    }
  }
}

// One text with the block kinds side by side, so that a miscounted line in an earlier block shows
// up in the records after it.
TEST(ParseFileBlocks, BlocksAreRecordedWithTheirLines) {
  const std::string text =
      "// header comment\n"
      "app Shop {\n"
      "  id: \"app.shop\"\n"
      "  NAME: \"Shop\"\n"
      "  version: \"1.2.0\"\n"
      "  namespace: shop\n"
      "  /* a block comment\n"
      "     over lines */\n"
      "  type Tags = map<string, int>\n"
      "  struct Item {\n"
      "    name: string\n"
      "  }\n"
      "  // Lists the items.\n"
      "  // All of them.\n"
      "  callable list_items {\n"
      "    response: array<Item>\n"
      "    toolName: list-items\n"
      "    effect: \"read\"\n"
      "  }\n"
      "  callable quiet { }\n"
      "  entrypoint view main {\n"
      "    title: \"Main\"\n"
      "    route: /\n"
      "  }\n"
      "  event item_added { payload: Item }\n"
      "  listen app_lifecycle { }\n"
      "  dependency app.other { version: \"1.0.0\" }\n"
      "  dependency {\n    id: app.third\n  }\n"
      "  free_agent {\n    allow_create: TRUE\n    agent_kinds: [coder, writer]\n  }\n"
      "  free_agent {\n  }\n"
      "  plugin_agent {\n    system_prompt: hi\\nthere\n    model: p|m\n  }\n"
      "  plugin_agent two words {\n  }\n"
      "  plugin_agent default {\n  }\n"
      "}\n";
  const ParseResult r = Parse(text);
  ASSERT_TRUE(r.Def.has_value()) << r.Error->Text();
  const AppDef& d = *r.Def;
  ASSERT_EQ(r.Diagnostics.size(), 2u);
  EXPECT_EQ(r.Diagnostics[0], (Diagnostic{35, "free_agent: duplicate block (only one allowed)"}));
  EXPECT_EQ(r.Diagnostics[1], (Diagnostic{43, "plugin_agent: duplicate slot \"default\""}));
  EXPECT_EQ(d.Meta.Name, "Shop");
  EXPECT_EQ(d.Meta.Namespace, "shop");
  ASSERT_EQ(d.TypeAliases.size(), 1u);
  EXPECT_EQ(d.TypeAliases[0].Line, 9);
  EXPECT_EQ(d.TypeAliases[0].Target, "map<string, int>");
  ASSERT_EQ(d.Structs.size(), 1u);
  EXPECT_EQ(d.Structs[0].name, "Item");
  // Compared byte for byte: the schema text holds aliases and structs but none of the other
  // blocks, and keeps blank lines and the inner indentation of the struct.
  EXPECT_EQ(d.SchemaSource, "type Tags = map<string, int>\n\n\n\nstruct Item {\n    name: string\n  }");
  ASSERT_EQ(d.Callables.size(), 2u);
  EXPECT_EQ(d.Callables[0].Line, 15);
  // Consecutive comment lines directly above a block are joined with one space.
  EXPECT_EQ(d.Callables[0].Description, "Lists the items. All of them.");
  EXPECT_EQ(d.Callables[0].Response, "array<Item>");
  EXPECT_EQ(d.Callables[0].ToolName, "list-items");
  EXPECT_EQ(d.Callables[0].Effect, "read");
  EXPECT_EQ(d.Callables[1].Line, 20);
  // The comment above list_items was used up there and does not carry over to this callable.
  EXPECT_EQ(d.Callables[1].Description, "");
  ASSERT_EQ(d.Entrypoints.size(), 1u);
  EXPECT_EQ(d.Entrypoints[0].Kind, "view");
  EXPECT_EQ(d.Entrypoints[0].ID, "main");
  EXPECT_EQ(d.Entrypoints[0].Route, "/");
  EXPECT_EQ(d.Entrypoints[0].Line, 21);
  ASSERT_EQ(d.Events.size(), 1u);
  EXPECT_EQ(d.Events[0].Payload, "Item");
  ASSERT_EQ(d.Listens.size(), 1u);
  EXPECT_EQ(d.Listens[0].Kind, "app_lifecycle");
  ASSERT_EQ(d.Dependencies.size(), 2u);
  EXPECT_EQ(d.Dependencies[0].ID, "app.other");
  EXPECT_EQ(d.Dependencies[0].Version, "1.0.0");
  EXPECT_EQ(d.Dependencies[1].ID, "app.third");
  ASSERT_TRUE(d.FreeAgent.has_value());
  EXPECT_TRUE(d.FreeAgent->AllowCreate);
  // TRUE in capitals was accepted above, as the value is compared without regard to case.
  EXPECT_EQ(d.FreeAgent->Line, 31);
  EXPECT_EQ(d.FreeAgent->AgentKinds, (std::vector<std::string>{"coder", "writer"}));
  // Two of the three blocks are kept, since the duplicate slot is not recorded.
  ASSERT_EQ(d.PluginAgents.size(), 2u);
  EXPECT_EQ(d.PluginAgents[0]->Name, "default");
  EXPECT_EQ(d.PluginAgents[0]->SystemPrompt, "hi\nthere");
  // The parser accepts a name with a space; the slot name rule belongs to Validate, which would
  // report it.
  EXPECT_EQ(d.PluginAgents[1]->Name, "two words");
}

// A comment describes the block that follows it and is then spent: a takes "first", b gets nothing
// and c takes "third".
TEST(ParseFileBlocks, DescriptionsAreHandedOutInOrder) {
  const ParseResult r =
      Parse(App("  // first\n  callable a { }\n  callable b { }\n\n  // third\n  callable c { }\n"
                "  // kept\n  bundle { title: T }\n"));
  ASSERT_TRUE(r.Def.has_value());
  ASSERT_EQ(r.Def->Callables.size(), 3u);
  EXPECT_EQ(r.Def->Callables[0].Description, "first");
  EXPECT_EQ(r.Def->Callables[1].Description, "");
  EXPECT_EQ(r.Def->Callables[2].Description, "third");
  ASSERT_EQ(r.Def->Bundles.size(), 1u);
  // The bundle has no description field, so the comment fills it.
  EXPECT_EQ(r.Def->Bundles[0].Description, "kept");
}

// With the brace on the next line, the header's carriage return ends up in the id, while a field
// value such as x loses it. Validate would report such an id, as a carriage return is no
// identifier character.
TEST(ParseFileBlocks, CarriageReturnsStayInHeadersBeforeANextLineBrace) {
  const ParseResult r = Parse("app Demo {\r\n  id: x\r\n  callable ping\r\n  {\r\n  }\r\n}\r\n");
  ASSERT_TRUE(r.Def.has_value());
  ASSERT_EQ(r.Def->Callables.size(), 1u);
  EXPECT_EQ(r.Def->Callables[0].ID, "ping\r");
  EXPECT_EQ(r.Def->Meta.ID, "x");
}

TEST(ParseFileSchema, AliasesInsideBlocksAndAliasOnlyTexts) {
  const ParseResult r = Parse(App("  callable a {\n    type Inner = array<string>\n  }\n"));
  ASSERT_TRUE(r.Def.has_value());
  ASSERT_EQ(r.Def->TypeAliases.size(), 1u);
  EXPECT_EQ(r.Def->TypeAliases[0].Name, "Inner");
  EXPECT_EQ(r.Def->TypeAliases[0].Line, 4);
  EXPECT_TRUE(r.Def->Structs.empty());
  EXPECT_EQ(r.Def->SchemaSource, "type Inner = array<string>\n\n");
}

// Unlike faults of the app block, a syntax error in a struct fills the error alone and leaves the
// diagnostics empty.
TEST(ParseFileSchema, AStructSyntaxErrorGivesOnlyTheError) {
  const ParseResult r = Parse(App("  struct Bad {\n    name: : string\n  }"));
  EXPECT_FALSE(r.Def.has_value());
  EXPECT_TRUE(r.Diagnostics.empty());
  ASSERT_TRUE(r.Error.has_value());
  // Only the prefix is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(r.Error->Text().starts_with("struct parsing failed: parse objects: ")) << r.Error->Text();
}

// The second struct begins on the line where the first one ends, and both must be found without
// harm to the text around them.
TEST(ParseFileSchema, StructBlocksLeaveTheirLineNeighbours) {
  const ParseResult r = Parse(App("  struct A { x: int } struct B {\n    y: string\n  }\n  callable c { }"));
  ASSERT_TRUE(r.Def.has_value());
  EXPECT_TRUE(r.Diagnostics.empty()) << r.Diagnostics[0].Error();
  ASSERT_EQ(r.Def->Structs.size(), 2u);
  EXPECT_EQ(r.Def->Structs[1].name, "B");
  ASSERT_EQ(r.Def->Callables.size(), 1u);
  EXPECT_EQ(r.Def->Callables[0].Line, 6);
}

// Line zero stands for a diagnostic without a place in the text, such as those Validate gives for
// struct fields.
TEST(Diagnostic, TextFormCarriesTheLineOnlyAboveZero) {
  EXPECT_EQ((Diagnostic{4, "m"}).Error(), "line 4: m");
  EXPECT_EQ((Diagnostic{0, "m"}).Error(), "m");
}

}  // namespace
}  // namespace quillnest::appdef
