/*
 * Runs the process-wide configuration through loading, changing in memory, saving and looking up
 * values that the environment can override. LoadFrom reads quillnest.yaml from a directory and
 * replaces the value Get returns, Update edits that value in place, and Save, which takes no path,
 * writes it back to the directory last loaded. This state outlives a single test, so a test first
 * loads or sets what its checks depend on. Tests that need files use a TempDir, and tests of
 * environment variables change the real process environment and unset the variable at the end.
 */
#include "pkg/config/config.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::config {
namespace {

using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

// A network-style backend, registered so that "registered but not allowed as
// a scoped backend" can be shown.
constexpr const char* kRemoteTest = "remote-test";
// Several tests call this in one process and in no fixed order, so the first call registers the
// name and later calls return early.
void RegisterRemoteTestBackend() {
  if (persist::IsBackendRegistered(kRemoteTest)) return;
  persist::RegisterBackend(kRemoteTest, [](const persist::PersistConfig&) -> Result<std::shared_ptr<persist::Persist>> {
    // Opening the backend yields an error, so tests can use only its registered name: it is good
    // enough for a config check but never leads to a store.
    return zarvo::base::Fail(std::string("remote-test: not for opening"));
  });
}

// The keys of a YAML text in order, commented ones included.
std::vector<std::string> KeysOf(std::string_view text) {
  std::vector<std::string> keys;
  std::istringstream in{std::string(text)};
  // The optional "# " makes a commented key count like an active one, so "# data_dir: x" gives
  // data_dir. A key has to start the line and be followed at once by a colon, which leaves out
  // indented list items and ordinary prose. A comment line whose first word ends in a colon would
  // count as a key.
  static const std::regex kKey(R"(^(?:# )?([a-z_0-9]+):.*)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // The match refers into `line`, so the key is copied into the result before the next getline
    // overwrites the buffer.
    if (std::regex_match(line, m, kKey)) keys.push_back(m[1]);
  }
  return keys;
}

// The template with its commented key lines made active.
std::string Uncommented(std::string_view text) {
  std::istringstream in{std::string(text)};
  // Strips the marker only in front of a key or of a list item indented by two spaces: "# backend:
  // fs" becomes "backend: fs" and "#   - x" becomes "  - x". Prose stays commented, otherwise the
  // result would no longer parse as YAML.
  static const std::regex kCommentedKey(R"(^# ((?:[a-z_0-9]+:|  - ).*))");
  std::string out;
  // A line without a match comes back from regex_replace unchanged. The newline is added again
  // because getline drops it.
  for (std::string line; std::getline(in, line);) out += std::regex_replace(line, kCommentedKey, "$1") + "\n";
  return out;
}

// Takes one directory through three states: no file, the file as Save writes it, and the template
// with its keys made active. The template text is kept in `written` before Save replaces the file,
// since both later steps need it.
TEST(LoadFrom, WritesTheTemplateAndUsesTheDefaultsWhenTheFileIsMissing) {
  TempDir dir;
  ASSERT_TRUE(LoadFrom(dir.path()));
  Config got = Get();
  // With no file to name a data directory, the load fills in the one below the loaded directory,
  // not the bare relative name.
  EXPECT_EQ(got, DefaultConfig(dir / ".quillnest"));
  EXPECT_EQ(got.GatewayAddr, "127.0.0.1:18080");
  EXPECT_EQ(got.Backend, "fs");
  // Both paths hang off the data directory, so they move with it.
  EXPECT_EQ(ActorDataDir(), dir / ".quillnest/.actors");
  EXPECT_EQ(BootThemeCachePath(), dir / ".quillnest/boot-theme.json");

  const std::string written = ReadFile(dir / "quillnest.yaml");
  EXPECT_EQ(written, DefaultTemplate());
  // The order is part of the check here. It is the template's own order, which differs from the
  // order Save uses.
  EXPECT_EQ(KeysOf(written), (std::vector<std::string>{"gateway_addr",
                                                       "gateway_bind_addrs",
                                                       "desktop_transport",
                                                       "cookie_bridge_addr",
                                                       "data_dir",
                                                       "backend",
                                                       "backend_endpoint",
                                                       "backend_database",
                                                       "backend_tunnel",
                                                       "backend_aistats",
                                                       "backend_logs",
                                                       "logs_retention_days",
                                                       "aistats_raw_days",
                                                       "aistats_daily_days",
                                                       "appstate_max_docs_per_app",
                                                       "appstate_max_value_bytes",
                                                       "appstate_max_append_bytes",
                                                       "workflow_template_runs_kept",
                                                       "namespace",
                                                       "locale",
                                                       "allow_registration",
                                                       "git_run_hooks",
                                                       "gateway_max_calls_in_flight",
                                                       "gateway_max_subscriptions_per_session",
                                                       "gateway_max_sessions",
                                                       "gateway_max_sessions_per_account",
                                                       "gateway_max_anonymous_sessions",
                                                       "gateway_anonymous_body_bytes",
                                                       "gateway_max_large_bodies",
                                                       "sign_in_failure_delay_ms",
                                                       "lsp_npm_registry",
                                                       "lsp_rust_analyzer_releases",
                                                       "lsp_clangd_releases",
                                                       "ocr_model_url",
                                                       "agent_read_paths"}));
  // The template names every setting the file may hold: the keys a save
  // writes.
  Update([](Config& c) { c.GatewayBindAddrs = std::vector<std::string>{}; });
  ASSERT_TRUE(Save());
  std::vector<std::string> template_keys = KeysOf(written);
  std::vector<std::string> saved_keys = KeysOf(ReadFile(dir / "quillnest.yaml"));
  // Sorting removes the difference in order: desktop_transport is third in the template but
  // sixteenth in a saved file. Duplicates survive the sort, so a key listed twice on one side
  // still fails the comparison. A new setting therefore has to be added to the template, to Save
  // and to both expected lists.
  std::sort(template_keys.begin(), template_keys.end());
  std::sort(saved_keys.begin(), saved_keys.end());
  EXPECT_EQ(template_keys, saved_keys);
  // Only two keys are active; with every key made active the values are the
  // built-in defaults (data_dir relative to the executable, the example of
  // the bind addresses).
  WriteFile(dir / "quillnest.yaml", Uncommented(written));
  ASSERT_TRUE(LoadFrom(dir.path()));
  Config active = Get();
  // A data_dir that the file does give is kept as written, here the relative ".quillnest", whereas
  // the first load above filled in a path under the directory. Comparing with the first
  // DefaultConfig value would fail for that reason.
  Config want = DefaultConfig(".quillnest");
  want.GatewayBindAddrs = std::vector<std::string>{"192.168.1.10:18080"};
  EXPECT_EQ(active, want);
}

TEST(LoadFrom, FillsInOnlyWhatMustNotStayEmpty) {
  RegisterRemoteTestBackend();
  TempDir dir;
  // The main backend only has to be registered, so remote-test passes here although it is refused
  // as a scoped backend. The second key shows that an unknown setting does not stop the load.
  WriteFile(dir / "quillnest.yaml", "backend: remote-test\nunknown_key: 1\n");
  ASSERT_TRUE(LoadFrom(dir.path()));
  Config c = Get();
  EXPECT_EQ(c.Backend, "remote-test");
  EXPECT_EQ(c.GatewayAddr, "127.0.0.1:18080");
  EXPECT_EQ(c.Namespace, "quillnest");
  EXPECT_EQ(c.DataDir, dir / ".quillnest");
  EXPECT_EQ(c.DesktopTransport, "native");
  EXPECT_EQ(c.BackendAIStats, "fs");
  EXPECT_EQ(c.BackendLogs, "fs");
  // From here on the values are those that may stay empty: a locale left out arrives as an empty
  // string and a number left out as 0, without an error. Code reading these settings has to cope
  // with both.
  EXPECT_EQ(c.Locale, "");
  EXPECT_EQ(c.AppStateMaxDocs, 0);
  EXPECT_EQ(c.LogsRetentionDays, 0);
}

TEST(LoadFrom, StopsOnBadFilesAndBackendsWithTheFixedTexts) {
  RegisterRemoteTestBackend();
  // Taken after the registration, because the error texts built during the load list the
  // registered names and must agree with this string.
  const std::string registered = persist::JoinSupported();
  struct Case {
    std::string yaml;
    std::string error_tail;  // after "config: " + path
  };
  // The cases cover an unregistered main backend, a registered name not allowed for a scope, and
  // an unregistered name for a scope. The third shows the order of the checks: redis in
  // backend_aistats is reported as not registered, not as an unsupported scoped backend.
  const Case cases[] = {
      {"backend: fsx\n", ": invalid backend \"fsx\" (registered: " + registered + ")"},
      {"backend_logs: remote-test\n", ": scoped backend \"remote-test\" not supported (only fs/leveldb)"},
      {"backend_aistats: redis\n", ": invalid backend \"redis\" (registered: " + registered + ")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "quillnest.yaml", c.yaml);
    // The copy is taken before the load, so the comparison below would notice even a partly
    // applied file.
    Config before = Get();
    auto st = LoadFrom(dir.path());
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_EQ(st.error().Text(), "config: " + (dir / "quillnest.yaml") + c.error_tail);
    EXPECT_EQ(Get(), before);  // a refused file changes nothing
  }
  TempDir dir;
  // This is valid YAML of the wrong shape, a map where a list belongs. Only the start of the
  // message is compared, since the rest is the detail of the parse failure.
  WriteFile(dir / "quillnest.yaml", "gateway_bind_addrs: {a: 1}\n");
  auto bad_shape = LoadFrom(dir.path());
  ASSERT_FALSE(bad_shape);
  EXPECT_TRUE(bad_shape.error().Text().starts_with("config: parse " + (dir / "quillnest.yaml") + ": "));
  WriteFile(dir / "quillnest.yaml", "gateway_addr: [unclosed\n");
  EXPECT_FALSE(LoadFrom(dir.path()));
  // A directory under the file's name exists but cannot be read as a file. That must give a read
  // error and must not be taken for a missing file, which would lead to writing the template. The
  // regular file has to go first, because create_directory does not replace it.
  std::filesystem::remove(dir / "quillnest.yaml");
  std::filesystem::create_directory(dir / "quillnest.yaml");
  auto unreadable = LoadFrom(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Text().starts_with("config: read " + (dir / "quillnest.yaml") + ": "));
}

TEST(SetScopedBackend, ValidatesAndStoresWithoutWriting) {
  RegisterRemoteTestBackend();
  TempDir dir;
  ASSERT_TRUE(LoadFrom(dir.path()));
  // The backend name is a valid one, so only the scope can cause the failure.
  auto unknown = SetScopedBackend("cache", "fs");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown storage scope \"cache\"");
  // The text matches the one from a load but has no "config: " and path in front, as no file is
  // involved. The check of BackendAIStats that follows shows that a refused call leaves the old
  // value in place.
  auto remote = SetScopedBackend("aistats", kRemoteTest);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().Text(), "scoped backend \"remote-test\" not supported (only fs/leveldb)");
  EXPECT_EQ(Get().BackendAIStats, "fs");
  // An empty name is accepted and stored as it is. Only a load turns an empty scoped backend into
  // fs.
  ASSERT_TRUE(SetScopedBackend("logs", ""));
  EXPECT_EQ(Get().BackendLogs, "");
  ASSERT_TRUE(SetScopedBackend("aistats", "fs"));
}

TEST(Save, WritesEveryKeyInOrderAndReadsBackTheSame) {
  TempDir dir;
  ASSERT_TRUE(LoadFrom(dir.path()));
  // The endpoint is chosen to be awkward: written without quotes, ": " would start a mapping and "
  // #" a comment, so the value survives only if Save quotes it. The other values are set so that
  // the reload also has a flag, a list and a plain string to restore.
  Update([](Config& c) {
    c.DesktopTransport = "ws";
    c.AllowRegistration = true;
    c.GatewayBindAddrs = std::vector<std::string>{"0.0.0.0:18081"};
    c.BackendEndpoint = "a: b # not a comment";
  });
  ASSERT_TRUE(Save());
  const std::string saved = ReadFile(dir / "quillnest.yaml");
  EXPECT_FALSE(saved.starts_with("#"));
  EXPECT_EQ(saved.find("\n#"), std::string::npos) << saved;  // the template's comments are gone
  // This list fixes the order in which Save writes the keys, so a key added to Save belongs at the
  // matching place here.
  EXPECT_EQ(KeysOf(saved), (std::vector<std::string>{"gateway_addr",
                                                     "gateway_bind_addrs",
                                                     "data_dir",
                                                     "namespace",
                                                     "backend",
                                                     "backend_endpoint",
                                                     "backend_database",
                                                     "backend_tunnel",
                                                     "backend_aistats",
                                                     "backend_logs",
                                                     "appstate_max_docs_per_app",
                                                     "appstate_max_value_bytes",
                                                     "appstate_max_append_bytes",
                                                     "workflow_template_runs_kept",
                                                     "locale",
                                                     "desktop_transport",
                                                     "cookie_bridge_addr",
                                                     "logs_retention_days",
                                                     "aistats_raw_days",
                                                     "aistats_daily_days",
                                                     "allow_registration",
                                                     "git_run_hooks",
                                                     "gateway_max_calls_in_flight",
                                                     "gateway_max_subscriptions_per_session",
                                                     "gateway_max_sessions",
                                                     "gateway_max_sessions_per_account",
                                                     "gateway_max_anonymous_sessions",
                                                     "gateway_anonymous_body_bytes",
                                                     "gateway_max_large_bodies",
                                                     "sign_in_failure_delay_ms",
                                                     "lsp_npm_registry",
                                                     "lsp_rust_analyzer_releases",
                                                     "lsp_clangd_releases",
                                                     "ocr_model_url",
                                                     "agent_read_paths"}));
  // The saved state is copied before the reload, since LoadFrom replaces what Get returns.
  Config before = Get();
  ASSERT_TRUE(LoadFrom(dir.path()));
  EXPECT_EQ(Get(), before);
}

TEST(LoadFrom, TellsBindAddressesNeverGivenFromAnEmptyList) {
  struct Case {
    std::string yaml;
    std::optional<std::vector<std::string>> want;
  };
  // A key that is absent and a key without a value both count as never given. An explicit [] is a
  // list that happens to be empty and has to stay apart from them.
  const std::vector<Case> cases = {
      {"gateway_addr: 127.0.0.1:1\n", std::nullopt},
      {"gateway_bind_addrs:\n", std::nullopt},
      {"gateway_bind_addrs: []\n", std::vector<std::string>{}},
      {"gateway_bind_addrs: [\"10.0.0.1:1\"]\n", std::vector<std::string>{"10.0.0.1:1"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "quillnest.yaml", c.yaml);
    ASSERT_TRUE(LoadFrom(dir.path())) << c.yaml;
    EXPECT_EQ(Get().GatewayBindAddrs, c.want) << c.yaml;
    // Saving keeps the difference.
    ASSERT_TRUE(Save());
    // The value in memory would pass the check by itself, so the file is read again to prove that
    // the written text carries the difference.
    ASSERT_TRUE(LoadFrom(dir.path())) << c.yaml;
    EXPECT_EQ(Get().GatewayBindAddrs, c.want) << c.yaml;
  }
}

TEST(ResolveDataDir, ResolvesAgainstHomeOrTheExecutable) {
  TempDir dir;
  // The load sets the directory against which relative paths are resolved below.
  ASSERT_TRUE(LoadFrom(dir.path()));
  const char* home = std::getenv("HOME");
  // Building a std::string from a null pointer is undefined, so the test stops here when HOME is
  // not set.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(ResolveDataDir("~/qn"), std::string(home) + "/qn");
  EXPECT_EQ(ResolveDataDir("data"), dir / "data");
  // Only a leading "~/" stands for the home directory. A lone "~" is an ordinary relative name,
  // and an absolute path, as in the next check, is returned unchanged.
  EXPECT_EQ(ResolveDataDir("~"), dir / "~");
  EXPECT_EQ(ResolveDataDir("/srv/qn"), "/srv/qn");
}

TEST(ParseMemSize, ReadsSuffixesAsPowersOf1024) {
  // GB and GiB mean the same, letter case does not matter, and spaces around the text or before
  // the suffix are ignored. So "2 GB" is 2 * 1024 * 1024 * 1024 = 2147483648 and " 3kib " is 3 *
  // 1024 = 3072. Without a suffix the number is a count of bytes.
  const std::pair<const char*, std::int64_t> good[] = {
      {"2GiB", 2147483648},
      {"2gb", 2147483648},
      {"2 GB", 2147483648},
      {"512MB", 536870912},
      {"1048576", 1048576},
      {" 3kib ", 3072},
      {"0", 0},
  };
  for (const auto& [text, want] : good) {
    auto got = ParseMemSize(text);
    // The message after the macro is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  // The suffix is cut off first and the message quotes what remains, which is why "GB" reports an
  // empty number. In the last case 99999999999 fits in 64 bits, but multiplied by 1024^3 it does
  // not, and the overflow is reported as an invalid number too.
  const std::pair<const char*, const char*> bad[] = {
      {"", "empty value"},
      {"1.5GB", "invalid number \"1.5\""},
      {"-1", "invalid number \"-1\""},
      {"GB", "invalid number \"\""},
      {"99999999999GiB", "invalid number \"99999999999\""},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseMemSize(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(GatewayAddr, TheEnvironmentOverridesTheSetting) {
  // Set directly, so that the result does not depend on the file an earlier test loaded. The
  // variable then changes between calls without a reload, so GatewayAddr has to read the
  // environment each time.
  Update([](Config& c) { c.GatewayAddr = "127.0.0.1:18080"; });
  ::unsetenv(kGatewayAddrEnv.data());
  EXPECT_EQ(GatewayAddr(), "127.0.0.1:18080");
  ::setenv(kGatewayAddrEnv.data(), "", 1);
  EXPECT_EQ(GatewayAddr(), "127.0.0.1:18080") << "an empty value does not count";
  ::setenv(kGatewayAddrEnv.data(), ":9000", 1);
  EXPECT_EQ(GatewayAddr(), ":9000");
  ::unsetenv(kGatewayAddrEnv.data());
}

TEST(MemoryLimit, FallsBackToFourGiBAndSaysWhy) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t want;
    std::string warning;
  };
  // The default is 4 * 1024^3 = 4294967296 bytes. An unset or empty variable selects it silently,
  // while a value that cannot be parsed selects it with a warning that quotes ParseMemSize's own
  // error text.
  const Case cases[] = {
      {nullptr, 4294967296, ""},
      {"", 4294967296, ""},
      {"512MB", 536870912, ""},
      {"1.5GB", 4294967296,
       "config: invalid QUILLNEST_MEMORY_LIMIT=\"1.5GB\" (invalid number \"1.5\"); using default 4294967296 bytes\n"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("QUILLNEST_MEMORY_LIMIT");
    } else {
      ::setenv("QUILLNEST_MEMORY_LIMIT", c.value, 1);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MemoryLimit(), c.want);
    // The whole captured output is compared, so the cases with an empty warning also prove that
    // nothing is printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  }
  ::unsetenv("QUILLNEST_MEMORY_LIMIT");
}

TEST(QuillnestWebURL, TrimsTrailingSlashes) {
  ::setenv("QUILLNEST_QUILLNEST_WEB_URL", "https://example.test/app//", 1);
  // Both slashes at the end are removed, not just one.
  EXPECT_EQ(QuillnestWebURL(), "https://example.test/app");
  ::unsetenv("QUILLNEST_QUILLNEST_WEB_URL");
  EXPECT_EQ(QuillnestWebURL(), kDefaultWebURL);
}

}  // namespace
}  // namespace quillnest::config
