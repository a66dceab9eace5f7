// Seeded, bounded fuzzing of the app definition reader: sound definitions
// are mutated (byte flips, fragment insertions, deletions, repeated slices,
// truncation) and every input must end in a record with diagnostics or in
// an error, never in a crash, a hang or a sanitizer report. The seed and
// the number of inputs are fixed, so a run is repeatable; a failure prints
// the input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/appdef/appdef.h"

namespace quillnest::appdef {
namespace {

// Each input starts as one of these texts, takes one to five random edits that may splice in
// entries of the fragment table, and goes to ParseFile. An error must come without a record;
// otherwise the record must exist and goes on to Validate, so the meaning checks meet odd records
// too. All choices are drawn from one generator in a fixed order, so a change to a table or an
// added draw changes the inputs that follow.
const char* const kSeeds[] = {
    "app Demo {\n  id: \"app.demo\"\n  version: \"0.1.0\"\n  namespace: demo\n"
    "  permissions: [\"llm.complete\", map<a, b>]\n"
    "  type Tags = map<string, array<Item>>\n"
    "  struct Item {\n    name: string\n    optional qty: int\n  }\n"
    "  // Lists.\n  callable list_items {\n    request: Item\n    response: array<Item>\n"
    "    timeout: 1m30s\n    watch: [changed, \"x,y\"]\n  }\n"
    "  event changed { payload: Item }\n  listen app_lifecycle { }\n"
    "  bundle {\n    title: \"T\"\n    description: a\\nb\n    tools: [list_items]\n  }\n"
    "  dependency app.other { version: 1 }\n"
    "  free_agent {\n    allow_create: true\n    agent_kinds: [coder]\n  }\n"
    "  plugin_agent helper {\n    system_prompt: hi\n    bundles: [T]\n    model: p|m\n  }\n"
    "  entrypoint view main {\n    title: Main\n    route: /\n  }\n}\n",
    "app X\n{\r\n  callable a\r\n  {\r\n  }\r\n  /* open comment\n}\n",
    "// c\napp Y { struct A { x: int } struct B { y: A } callable c { request: \"q{\" } }",
};

// Mostly tokens that open, close or cut a construct. The long number with h is beyond the range of
// ParseDurationMs, the bytes C2 B5 are the micro sign of a unit, and FF cannot occur in valid
// UTF-8.
const char* const kFragments[] = {"{",
                                  "}",
                                  "\"",
                                  "\\",
                                  "/*",
                                  "*/",
                                  "//",
                                  "\n",
                                  "\r",
                                  ":",
                                  "[",
                                  "]",
                                  ",",
                                  "<",
                                  ">",
                                  "app ",
                                  "struct ",
                                  "type T = ",
                                  "callable ",
                                  "bundle ",
                                  "listen ",
                                  "event ",
                                  "plugin_agent ",
                                  "free_agent ",
                                  "entrypoint view ",
                                  "dependency ",
                                  "timeout: ",
                                  "timeout_ms: ",
                                  "99999999999999999999h",
                                  "\xC2\xB5s",
                                  "\xff",
                                  "optional "};

TEST(ParseFileFuzz, EveryInputEndsInARecordOrAnError) {
  std::mt19937 rng(20261229);
  // Draws from 0 to n - 1, so n must be above zero: at zero the unsigned n - 1 would wrap. The
  // mapping of the distribution is left to the standard library, so inputs repeat with the same
  // library.
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int n = 0; n < 20000; ++n) {
    std::string s = kSeeds[below(std::size(kSeeds))];
    const int rounds = 1 + static_cast<int>(below(5));
    // An erase or a truncation can empty the text; the loop then stops, because below(0) has no
    // valid range.
    for (int r = 0; r < rounds && !s.empty(); ++r) {
      const std::size_t at = below(s.size());
      switch (below(5)) {
        case 0: s[at] = static_cast<char>(below(256)); break;
        case 1: s.insert(at, kFragments[below(std::size(kFragments))]); break;
        // Asks for 1 to 16 bytes; erase itself stops at the end of the text.
        case 2: s.erase(at, below(16) + 1); break;
        case 3: {
          // Between 1 and 40 bytes, cut to what is left after the position.
          const std::size_t len = std::min<std::size_t>(below(40) + 1, s.size() - at);
          const std::string slice = s.substr(at, len);
          // Adds 0 to 7 copies, so one round grows the text by at most 280 bytes.
          for (std::size_t k = below(8); k > 0; --k) s.insert(at, slice);
          break;
        }
        default: s.resize(at); break;
      }
    }
    const ParseResult r = ParseFile(s);
    if (r.Error) {
      EXPECT_FALSE(r.Def.has_value()) << s;
      continue;
    }
    // An assertion rather than an expectation, since the record is dereferenced next.
    ASSERT_TRUE(r.Def.has_value()) << s;
    (void)Validate(*r.Def);
  }
}

}  // namespace
}  // namespace quillnest::appdef
