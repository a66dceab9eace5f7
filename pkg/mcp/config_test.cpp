/*
 * Checks the configuration rules, the endpoint comparison and the environment handling with tables
 * of labelled cases, each table run by one loop that prints the label when a case fails. The two
 * builders make configurations that differ only in what a case is about, and the tests then alter
 * copies of them. No process is started and no connection opened: the functions under test get
 * plain values, and the environment is a fixed list, so the results do not depend on the machine.
 */
#include "pkg/mcp/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::mcp {
namespace {

// The record is set even for an empty URL, so a case that needs it missing has to reset it. The
// default proxy is empty, which ValidateConfig takes as none.
domain::McpServerConfig HTTP(std::string url, std::string proxy = "") {
  domain::McpServerConfig c;
  c.Name = "srv";
  c.Transport = "http";
  c.Http = domain::McpHttpTransport{.URL = std::move(url), .Headers = {}, .Proxy = std::move(proxy)};
  return c;
}

// An empty command still sets the record, which tells "no command" apart from "no record".
domain::McpServerConfig Stdio(std::string command) {
  domain::McpServerConfig c;
  c.Name = "srv";
  c.Transport = "stdio";
  c.Stdio = domain::McpStdioTransport{.Command = std::move(command), .Args = {}, .Env = {}};
  return c;
}

// Several cases break more than one rule on purpose, so the expected text also fixes the order in
// which ValidateConfig checks.
TEST(ValidateConfigTest, FirstBrokenRuleWins) {
  struct Case {
    std::string label;
    domain::McpServerConfig cfg;
    std::string want;  // empty: valid; a text ending in "..." is a prefix
  };
  // Lacks both a name and a host; only the name may be reported.
  domain::McpServerConfig unnamed = HTTP("http:///x");
  unnamed.Name.clear();
  domain::McpServerConfig no_http = HTTP("");
  no_http.Http.reset();
  domain::McpServerConfig no_stdio = Stdio("");
  no_stdio.Stdio.reset();
  // Everything but the transport's case is valid, so no other rule can be the one that fails.
  domain::McpServerConfig other = Stdio("x");
  other.Transport = "STDIO";
  const std::vector<Case> cases = {
      {"empty name before anything else", unnamed, "name is required"},
      {"http without a host", HTTP("http:///x"), "http url must include a host"},
      {"proxy without a scheme", HTTP("http://h/mcp", "127.0.0.1:3128"), R"(invalid http proxy "127.0.0.1:3128": ...)"},
      {"stdio without a command", Stdio(""), "stdio.command is required"},
      {"http without its record", no_http, "http transport requires Http config"},
      {"stdio without its record", no_stdio, "stdio transport requires Stdio config"},
      {"transport in capitals", other, R"(transport must be "stdio" or "http", got "STDIO")"},
      {"host and port without a scheme", HTTP("localhost:8080/mcp"),
       R"(http url must use http/https scheme, got "localhost")"},
      {"ftp scheme", HTTP("ftp://h/x"), R"(http url must use http/https scheme, got "ftp")"},
      {"scheme in capitals", HTTP("HTTPS://example.com/mcp"), ""},
      {"socks5 proxy", HTTP("http://127.0.0.1:9/mcp", "socks5://127.0.0.1:1080"), ""},
      {"proxy without host", HTTP("http://h/mcp", "http://"), "http proxy must include a host"},
      {"stdio with a command", Stdio("node"), ""},
  };
  for (const Case& c : cases) {
    zarvo::base::Status st = ValidateConfig(c.cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().Text();
      continue;
    }
    // Stops the test at a configuration that wrongly passed, because the lines below read the
    // error.
    ASSERT_FALSE(st) << c.label;
    // Used where the rest of the message comes from ParseURL: the three dots are cut off, the
    // start has to match, and the size check makes sure that some detail follows it.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(st.error().Text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.label << ": " << st.error().Text();
      EXPECT_GT(st.error().Text().size(), c.want.size() - 3) << c.label;
    } else {
      EXPECT_EQ(st.error().Text(), c.want) << c.label;
    }
  }
}

// Each variant is a copy with one difference, so a wrong result points at the field that caused
// it; only `renamed` changes several fields, none of which may count.
TEST(SameEndpointTest, ComparesWhatReachesTheServer) {
  domain::McpServerConfig a = HTTP("http://h/mcp");
  a.Http->Headers = {{"X-Key", "one"}};
  domain::McpServerConfig renamed = a;
  renamed.Name = "other";
  renamed.ID = "srv-7";
  renamed.Enabled = !a.Enabled;
  domain::McpServerConfig header_value = a;
  // The name stays and only the value changes, so comparing header names or their number would not
  // be enough.
  header_value.Http->Headers["X-Key"] = "two";
  domain::McpServerConfig proxied = a;
  proxied.Http->Proxy = "http://p:1";
  domain::McpServerConfig s = Stdio("node");
  s.Stdio->Args = {"a", "b"};
  domain::McpServerConfig args = s;
  args.Stdio->Args = {"a"};
  domain::McpServerConfig env = s;
  env.Stdio->Env = {{"A", ""}};
  struct Case {
    std::string label;
    // These refer to the configurations declared above, which outlive the table. `next` stands
    // before `current` here, the reverse of SameEndpoint's parameters, and the loop puts them back
    // in order.
    const domain::McpServerConfig& next;
    const domain::McpServerConfig& current;
    bool same;
  };
  const std::vector<Case> cases = {
      {"name, id and enabled are not compared", renamed, a, true},
      {"a header value differs", header_value, a, false},
      {"the proxy differs", proxied, a, false},
      {"the transport differs", s, a, false},
      {"the arguments differ", args, s, false},
      // An entry of the empty value equals a missing one by value, but the
      // maps differ in size.
      {"the environment differs", env, s, false},
      {"same command and arguments", s, s, true},
  };
  for (const Case& c : cases) EXPECT_EQ(SameEndpoint(c.current, c.next), c.same) << c.label;
}

TEST(ChildEnvTest, ScrubAndMerge) {
  // Mixes ordinary names, sensitive names in different letter cases, an entry with an empty name
  // and one without "=".
  const std::vector<std::string> host = {"PATH=/bin", "Mcp_Api_Key=k", "my_token=t", "QUILLNEST_DATA=/d",
                                         "DSH_X=1",   "=weird",        "noequals",   "HOME=/h"};
  // Four of the eight entries go: "Mcp_Api_Key", "my_token", "QUILLNEST_DATA" and "DSH_X". The
  // rest keep their order.
  EXPECT_EQ(ScrubEnv(host), (std::vector<std::string>{"PATH=/bin", "=weird", "noequals", "HOME=/h"}));
  struct Case {
    std::string label;
    std::map<std::string, std::string> configured;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing configured keeps the order", {}, {"PATH=/bin", "=weird", "noequals", "HOME=/h"}},
      {"one entry sorts the list", {{"Mcp_Api_Key", "mine"}}, {"HOME=/h", "Mcp_Api_Key=mine", "PATH=/bin"}},
      {"an empty value removes", {{"HOME", ""}}, {"PATH=/bin"}},
      {"names differing in case stay apart", {{"path", "x"}}, {"HOME=/h", "PATH=/bin", "path=x"}},
  };
  // Scrubs first and merges second, as ChildEnv does. That order lets the configured
  // "Mcp_Api_Key=mine" through although the inherited "Mcp_Api_Key=k" was removed.
  for (const Case& c : cases) EXPECT_EQ(MergeEnv(ScrubEnv(host), c.configured), c.want) << c.label;
}

}  // namespace
}  // namespace quillnest::mcp
