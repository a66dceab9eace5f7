// The meaning checks: each rule on small definitions, and the order in
// which findings come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/appdef/appdef.h"

namespace quillnest::appdef {
namespace {

std::string Meta() { return "  id: app.demo\n  version: \"0.1.0\"\n  namespace: demo\n"; }

// Parses `body` inside a complete app block (body from line 5) and
// validates; parse diagnostics fail the test.
std::vector<Diagnostic> Check(const std::string& body) {
  const ParseResult r = ParseFile("app Demo {\n" + Meta() + body + "\n}\n");
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. The early return below takes over the stopping; its empty list looks like "no
  // findings", but the test has already been marked as failed here.
  EXPECT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
  if (!r.Def) return {};
  // A parse diagnostic fails the test without ending it, so the validation findings are still
  // returned and compared.
  for (const Diagnostic& d : r.Diagnostics) ADD_FAILURE() << "parse: " << d.Error();
  return Validate(*r.Def);
}

std::vector<std::string> Messages(const std::vector<Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const Diagnostic& d : ds) out.push_back(d.Error());
  return out;
}

TEST(Validate, ValidDefinitionsGiveNothing) {
  // Mostly edge cases that must stay silent. 30s and 900000 ms (15 minutes) are the inclusive
  // timeout bounds. A lower-case item and a quoted "Item" pass as requests, although a bare
  // undeclared Item is reported in the next test. Two bundles without a title are not duplicates
  // of each other, and watch may name an event declared further down.
  const std::vector<std::string> bodies = {
      "",
      "  callable x {\n    timeout: 30s\n  }",
      "  callable x {\n    timeout_ms: 900000\n  }",
      "  callable x {\n    request: item\n  }",
      "  callable x {\n    request: \"Item\"\n  }",
      "  type Names = array<string>",
      "  type Weird = optionalItem\n  struct Item { n: string }",
      "  plugin_agent p {\n    model: p|m\n  }",
      "  bundle { }\n  bundle { }",
      "  callable sync_later {\n    watch: [changed]\n  }\n  event changed { }",
  };
  for (const std::string& b : bodies) {
    SCOPED_TRACE(b);
    // The text after << is evaluated only when the expectation fails, which means the list is not
    // empty, so index 0 exists. Check runs a second time in that case.
    EXPECT_TRUE(Check(b).empty()) << Messages(Check(b))[0];
  }
}

TEST(Validate, EachRuleReportsItsFinding) {
  struct Case {
    std::string body;
    // The complete list in the order reported; an empty list means the body must pass.
    std::vector<std::string> messages;
  };
  // One byte over the 8192 limit. The case that uses substr(1) drops one byte and shows that
  // exactly 8192 is accepted.
  const std::string prompt(8193, 'x');
  const std::vector<Case> cases = {
      {"  callable x {\n    timeout: 29s\n  }", {"line 5: callable \"x\": timeout 29000ms is below minimum 30s"}},
      {"  callable x {\n    timeout: 16m\n  }", {"line 5: callable \"x\": timeout 960000ms exceeds maximum 15min"}},
      {"  callable x {\n    timeout_ms: -1\n  }", {"line 5: callable \"x\": timeout -1ms is below minimum 30s"}},
      {"  callable x {\n    streaming: true\n    response: void\n  }",
       {"line 5: callable \"x\": streaming requires a response type (chunks are Response-typed)"}},
      {"  plugin_agent p {\n    system_prompt: " + prompt + "\n  }",
       {"line 5: plugin_agent \"p\": system_prompt exceeds 8192 bytes (got 8193)"}},
      {"  plugin_agent p {\n    system_prompt: " + prompt.substr(1) + "\n  }", {}},
      {"  type Money = decimal",
       {"line 5: type alias \"Money\" target \"decimal\" is not a known scalar, declared struct, or alias \u2014 "
        "supported scalars: string, bool, int, int32, int64, long, float, double, bytes, any, void"}},
      {"  struct Order {\n    price: float32\n  }",
       {"field Order.price: unknown scalar \"float32\" \u2014 supported scalars are string, bool, int, int32, int64, "
        "long, float (Go float32), double (Go float64), bytes, any, void; use double for 64-bit floats"}},
      {"  bundle {\n    title: Tools\n  }\n  bundle {\n    title: Tools\n  }",
       {"line 8: duplicate bundle title \"Tools\" (first declared at line 5)"}},
      {"  callable x {\n    request: Item\n  }",
       {"line 5: callable \"x\": request references undefined struct \"Item\""}},
      {"  callable x {\n    request: map<string, Item>\n  }",
       {"line 5: callable \"x\": request references undefined struct \"map<string, Item>\""}},
      {"  callable get.items { }",
       {"line 5: callable \"get.items\": id must be a snake_case identifier matching [A-Za-z_][A-Za-z0-9_]* \u2014 "
        "dots/hyphens generate uncompilable Go handler names"}},
      {"  callable __event__sync { }",
       {"line 5: callable \"__event__sync\": id prefix __event__ is reserved for host event delivery"}},
      {"  callable x {\n    watch: [gone]\n  }", {"line 5: callable \"x\": watch references undefined event \"gone\""}},
      {"  callable x {\n    expose: page\n    effect: loud\n    toolName: a.b\n  }",
       {"line 5: callable \"x\": invalid toolName \"a.b\" (must match [a-zA-Z0-9_-]+)",
        "line 5: callable \"x\": invalid effect \"loud\" (allowed: none, reversible, irreversible, read, write, "
        "mutate)",
        "line 5: callable \"x\": invalid expose \"page\" (allowed: frontend, agent, both)"}},
      {"  entrypoint tab main { }",
       {"line 5: entrypoint \"main\": invalid kind \"tab\" (allowed: view, panel, command)"}},
      {"  event e { payload: Gone }", {"line 5: event \"e\": payload references undefined struct \"Gone\""}},
      {"  listen a { }\n  listen a { }", {"line 6: duplicate listen kind \"a\" (first declared at line 5)"}},
      {"  bundle { tools: [nope] }", {"line 5: bundle: tool \"nope\" references undefined callable"}},
      {"  plugin_agent Bad { }", {"line 5: plugin_agent: invalid slot name \"Bad\" (want [a-z][a-z0-9-]*)"}},
      {"  plugin_agent p {\n    bundles: [a, a, \"\"]\n  }",
       {"line 5: plugin_agent \"p\": duplicate bundle \"a\"",
        "line 5: plugin_agent \"p\": bundles contains an empty entry"}},
      {"  plugin_agent p {\n    model: p|m|x\n  }",
       {"line 5: plugin_agent \"p\": model \"p|m|x\" is not a valid \"Provider|Model\" unit"}},
      {"  callable {\n  }\n  callable {\n  }",
       {"line 7: duplicate callable id \"\" (first declared at line 5)", "line 5: callable: missing id",
        "line 7: callable: missing id"}},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters so that the bodies with the long prompt don't flood the failure
    // output.
    SCOPED_TRACE(c.body.substr(0, 200));
    // Parsed directly instead of through Check, so parse diagnostics do not fail these cases; only
    // the validation findings are compared.
    const ParseResult r = ParseFile("app Demo {\n" + Meta() + c.body + "\n}\n");
    ASSERT_TRUE(r.Def.has_value());
    EXPECT_EQ(Messages(Validate(*r.Def)), c.messages);
  }
}

TEST(Validate, FindingsComeInRuleOrder) {
  const std::vector<Diagnostic> ds = Check(
      "  bundle { title: T }\n"                           // 5
      "  plugin_agent Bad { }\n"                          // 6
      "  bundle { tools: [zz] }\n"                        // 7
      "  listen k { }\n  listen k { }\n"                  // 8, 9
      "  event ev { payload: Gone }\n"                    // 10
      "  entrypoint tab e { }\n"                          // 11
      "  callable a { }\n  callable a { timeout: 1s }\n"  // 12, 13
      "  type Bad = nope\n"                               // 14
      "  struct S { x: float32 }\n"
      "  bundle { title: T }");  // 16
  std::vector<std::int64_t> lines;
  for (const Diagnostic& d : ds) lines.push_back(d.Line);
  // Traced by source line: 0 is the struct field, whose finding carries no line, then the alias
  // (14), the repeated callable id and its 1s timeout (both 13), entrypoint (11), event (10),
  // repeated listen (9), the unknown tool (7), the slot name (6) and last the repeated bundle
  // title (16). The body is laid out nearly in reverse, so sorting by line would fail here.
  EXPECT_EQ(lines, (std::vector<std::int64_t>{0, 14, 13, 13, 11, 10, 9, 7, 6, 16})) << Messages(ds).front();
}

TEST(Validate, MissingMetaComesFirstAtLineOne) {
  const ParseResult r = ParseFile("app Demo {\n  callable x {\n    timeout: 1s\n  }\n}\n");
  ASSERT_TRUE(r.Def.has_value());
  const std::vector<Diagnostic> ds = Validate(*r.Def);
  // Fatal on purpose: the lines below index up to ds[3].
  ASSERT_EQ(ds.size(), 4u);
  EXPECT_EQ(ds[0].Line, 1);
  EXPECT_TRUE(ds[0].Message.starts_with("app block: missing id"));
  EXPECT_EQ(ds[1], (Diagnostic{1, "app block: missing version field (e.g. version: \"0.1.0\")"}));
  EXPECT_EQ(ds[2].Message, "app block: missing namespace field (short lowercase slug, e.g. namespace: \"totp\")");
  EXPECT_EQ(ds[3].Line, 2);
}

TEST(ExtractTypeReferences, KeepsCapitalisedNamesOnce) {
  // map, string and array start in lower case and are dropped, which leaves only the struct name.
  EXPECT_EQ(ExtractTypeReferences("map<string, array<Item>>"), (std::vector<std::string>{"Item"}));
  EXPECT_EQ(ExtractTypeReferences("optional Order"), (std::vector<std::string>{"Order"}));
  // Key occurs at both nesting levels but is listed once.
  EXPECT_EQ(ExtractTypeReferences("map<Key, map<Key, Val>>"), (std::vector<std::string>{"Key", "Val"}));
  EXPECT_TRUE(ExtractTypeReferences("item").empty());
}

}  // namespace
}  // namespace quillnest::appdef
