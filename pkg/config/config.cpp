/*
 * Loads the settings file into one process-wide record, serves copies of it, changes it in place
 * and writes it back as YAML. At start Init finds the folder and calls LoadFrom, which parses,
 * fills in and checks a local Config and swaps it in under the lock as the last step. Later, Get
 * and ExeDir copy out under a shared lock, Update edits under the exclusive one, and Save marshals
 * under the shared lock and writes the file after releasing it. The path helpers build on those
 * getters, so they give useful results only after a load. The environment helpers read their
 * variable at each call and leave the record alone.
 */
#include "pkg/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/persist/atomic_file.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::config {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

namespace {

// The YAML keys, in record order; Save writes them in this order.
namespace key {
// Parse and Marshal share these names, so a changed spelling moves reading and writing together.
// Parse ignores keys it does not know, so a file still using the old spelling would lose that
// setting without an error.
constexpr const char* kGatewayAddr = "gateway_addr";
constexpr const char* kGatewayBindAddrs = "gateway_bind_addrs";
constexpr const char* kDataDir = "data_dir";
constexpr const char* kNamespace = "namespace";
constexpr const char* kBackend = "backend";
constexpr const char* kBackendEndpoint = "backend_endpoint";
constexpr const char* kBackendDatabase = "backend_database";
constexpr const char* kBackendTunnel = "backend_tunnel";
constexpr const char* kBackendAIStats = "backend_aistats";
constexpr const char* kBackendLogs = "backend_logs";
constexpr const char* kAppStateMaxDocs = "appstate_max_docs_per_app";
constexpr const char* kAppStateMaxValue = "appstate_max_value_bytes";
constexpr const char* kAppStateMaxAppend = "appstate_max_append_bytes";
constexpr const char* kTemplateRunsKept = "workflow_template_runs_kept";
constexpr const char* kLocale = "locale";
constexpr const char* kDesktopTransport = "desktop_transport";
constexpr const char* kCookieBridgeAddr = "cookie_bridge_addr";
constexpr const char* kLogsRetentionDays = "logs_retention_days";
constexpr const char* kAistatsRawDays = "aistats_raw_days";
constexpr const char* kAistatsDailyDays = "aistats_daily_days";
constexpr const char* kAllowRegistration = "allow_registration";
constexpr const char* kGitRunHooks = "git_run_hooks";
constexpr const char* kGatewayMaxCallsInFlight = "gateway_max_calls_in_flight";
constexpr const char* kGatewayMaxSubscriptions = "gateway_max_subscriptions_per_session";
constexpr const char* kGatewayMaxSessions = "gateway_max_sessions";
constexpr const char* kGatewayMaxSessionsPerAccount = "gateway_max_sessions_per_account";
constexpr const char* kGatewayMaxAnonymousSessions = "gateway_max_anonymous_sessions";
constexpr const char* kGatewayAnonymousBodyBytes = "gateway_anonymous_body_bytes";
constexpr const char* kGatewayMaxLargeBodies = "gateway_max_large_bodies";
constexpr const char* kSignInFailureDelayMs = "sign_in_failure_delay_ms";
constexpr const char* kLspNpmRegistry = "lsp_npm_registry";
constexpr const char* kLspRustAnalyzerReleases = "lsp_rust_analyzer_releases";
constexpr const char* kLspClangdReleases = "lsp_clangd_releases";
constexpr const char* kOcrModelURL = "ocr_model_url";
constexpr const char* kAgentReadPaths = "agent_read_paths";
}  // namespace key

// The scope names SetScopedBackend accepts; each selects one backend field of the record.
constexpr std::string_view kScopeLogs = "logs";
constexpr std::string_view kScopeAIStats = "aistats";

// The process-wide settings. mu guards both members; exe_dir is set with
// the record at load and read by the path helpers.
struct State {
  // Not recursive: a thread that holds it must not call Get, Update, Save or ExeDir, or a helper
  // built on them.
  std::shared_mutex mu;
  Config config;
  std::string exe_dir;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so callers need no set-up order.
State& TheState() {
  static zarvo::base::NoDestructor<State> state;
  return *state;
}

// Go's filepath.Join of two parts (empty parts dropped, result cleaned).
std::string Join(std::string_view a, std::string_view b) {
  // Normalising works on the text alone: "a/../b" becomes "b" without looking at the disk or
  // following links. Two empty parts give an empty string.
  if (a.empty()) return std::filesystem::path(b).lexically_normal().string();
  if (b.empty()) return std::filesystem::path(a).lexically_normal().string();
  std::string joined = (std::filesystem::path(a) / std::filesystem::path(b)).lexically_normal().string();
  // Normalising keeps a trailing slash: "/opt/app" with "." becomes "/opt/app/" and is cut to
  // "/opt/app". The size test keeps the root "/" whole.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// Takes the folder as a parameter, not from the shared state, because LoadFrom needs the result
// before it has stored exe_dir. With an empty folder the result stays relative to the working
// folder.
std::string DefaultDataDirIn(const std::string& exe_dir) {
  return exe_dir.empty() ? std::string(kDataDirName) : Join(exe_dir, kDataDirName);
}

// One field read from the YAML mapping; an absent or null key leaves the
// field as it is. A value of the wrong shape throws YAML::Exception.
void Read(const YAML::Node& root, const char* name, std::string& field) {
  // The node is const, so looking up a missing key yields an invalid node and does not insert one.
  // The validity test must come first, since IsNull throws on such a node.
  if (YAML::Node n = root[name]; n && !n.IsNull()) field = n.as<std::string>();
}
void Read(const YAML::Node& root, const char* name, std::int64_t& field) {
  // Text that is not a whole 64-bit number throws, and Parse turns that into a failure of the
  // entire file, not of this one key.
  if (YAML::Node n = root[name]; n && !n.IsNull()) field = n.as<std::int64_t>();
}
void Read(const YAML::Node& root, const char* name, bool& field) {
  if (YAML::Node n = root[name]; n && !n.IsNull()) field = n.as<bool>();
}
// Assigning makes the optional hold a value, so "gateway_bind_addrs: []" gives a present, empty
// list, while a missing key or one without a value leaves it unset.
void Read(const YAML::Node& root, const char* name, std::optional<std::vector<std::string>>& field) {
  if (YAML::Node n = root[name]; n && !n.IsNull()) field = n.as<std::vector<std::string>>();
}
void Read(const YAML::Node& root, const char* name, std::vector<std::string>& field) {
  if (YAML::Node n = root[name]; n && !n.IsNull()) field = n.as<std::vector<std::string>>();
}

// Starts from the zeros and empty strings of Config, not from DefaultConfig. A number the file
// does not name therefore stays 0, which the field comments define as "use the default"; LoadFrom
// fills in the strings that must not be empty.
Result<Config> Parse(const std::string& text) {
  Config c;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return c;  // an empty file names nothing
    // A top level that is a list or a single scalar is refused here, before any key lookup, so the
    // message names the real problem.
    if (!root.IsMap()) return Fail(std::string("yaml: the document is not a mapping of keys"));
    // The type of the field picks the Read overload. A new setting needs a key constant, a line
    // here and one in Marshal; without the latter, the next Save would drop it from the file.
    Read(root, key::kGatewayAddr, c.GatewayAddr);
    Read(root, key::kGatewayBindAddrs, c.GatewayBindAddrs);
    Read(root, key::kDataDir, c.DataDir);
    Read(root, key::kNamespace, c.Namespace);
    Read(root, key::kBackend, c.Backend);
    Read(root, key::kBackendEndpoint, c.BackendEndpoint);
    Read(root, key::kBackendDatabase, c.BackendDatabase);
    Read(root, key::kBackendTunnel, c.BackendTunnel);
    Read(root, key::kBackendAIStats, c.BackendAIStats);
    Read(root, key::kBackendLogs, c.BackendLogs);
    Read(root, key::kAppStateMaxDocs, c.AppStateMaxDocs);
    Read(root, key::kAppStateMaxValue, c.AppStateMaxValue);
    Read(root, key::kAppStateMaxAppend, c.AppStateMaxAppend);
    Read(root, key::kTemplateRunsKept, c.TemplateRunsKept);
    Read(root, key::kLocale, c.Locale);
    Read(root, key::kDesktopTransport, c.DesktopTransport);
    Read(root, key::kCookieBridgeAddr, c.CookieBridgeAddr);
    Read(root, key::kLogsRetentionDays, c.LogsRetentionDays);
    Read(root, key::kAistatsRawDays, c.AistatsRawDays);
    Read(root, key::kAistatsDailyDays, c.AistatsDailyDays);
    Read(root, key::kAllowRegistration, c.AllowRegistration);
    Read(root, key::kGitRunHooks, c.GitRunHooks);
    Read(root, key::kGatewayMaxCallsInFlight, c.GatewayMaxCallsInFlight);
    Read(root, key::kGatewayMaxSubscriptions, c.GatewayMaxSubscriptions);
    Read(root, key::kGatewayMaxSessions, c.GatewayMaxSessions);
    Read(root, key::kGatewayMaxSessionsPerAccount, c.GatewayMaxSessionsPerAccount);
    Read(root, key::kGatewayMaxAnonymousSessions, c.GatewayMaxAnonymousSessions);
    Read(root, key::kGatewayAnonymousBodyBytes, c.GatewayAnonymousBodyBytes);
    Read(root, key::kGatewayMaxLargeBodies, c.GatewayMaxLargeBodies);
    Read(root, key::kSignInFailureDelayMs, c.SignInFailureDelayMs);
    Read(root, key::kLspNpmRegistry, c.LspNpmRegistry);
    Read(root, key::kLspRustAnalyzerReleases, c.LspRustAnalyzerReleases);
    Read(root, key::kLspClangdReleases, c.LspClangdReleases);
    Read(root, key::kOcrModelURL, c.OcrModelURL);
    Read(root, key::kAgentReadPaths, c.AgentReadPaths);
  } catch (const YAML::Exception& e) {
    // Catches syntax errors from Load as well as wrong value types from the Read calls. The
    // half-filled Config is discarded, and LoadFrom adds the path to the message.
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  return c;
}

// Writes the values as they stand in the record, zeros and empty strings included, so a number
// left at 0 reads back as 0 and keeps meaning "use the default".
Result<std::string> Marshal(const Config& c) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    auto text = [&](const char* k, const std::string& v) { out << YAML::Key << k << YAML::Value << v; };
    auto number = [&](const char* k, std::int64_t v) { out << YAML::Key << k << YAML::Value << v; };
    text(key::kGatewayAddr, c.GatewayAddr);
    // A list never given stays unwritten, so it reads back as never given.
    if (c.GatewayBindAddrs) {
      out << YAML::Key << key::kGatewayBindAddrs << YAML::Value;
      if (c.GatewayBindAddrs->empty()) {
        // Flow style spells the empty list as [], which Read turns back into a present but empty
        // list.
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      } else {
        out << YAML::BeginSeq;
        for (const auto& a : *c.GatewayBindAddrs) out << a;
        out << YAML::EndSeq;
      }
    }
    text(key::kDataDir, c.DataDir);
    text(key::kNamespace, c.Namespace);
    text(key::kBackend, c.Backend);
    text(key::kBackendEndpoint, c.BackendEndpoint);
    text(key::kBackendDatabase, c.BackendDatabase);
    text(key::kBackendTunnel, c.BackendTunnel);
    text(key::kBackendAIStats, c.BackendAIStats);
    text(key::kBackendLogs, c.BackendLogs);
    number(key::kAppStateMaxDocs, c.AppStateMaxDocs);
    number(key::kAppStateMaxValue, c.AppStateMaxValue);
    number(key::kAppStateMaxAppend, c.AppStateMaxAppend);
    number(key::kTemplateRunsKept, c.TemplateRunsKept);
    text(key::kLocale, c.Locale);
    text(key::kDesktopTransport, c.DesktopTransport);
    text(key::kCookieBridgeAddr, c.CookieBridgeAddr);
    number(key::kLogsRetentionDays, c.LogsRetentionDays);
    number(key::kAistatsRawDays, c.AistatsRawDays);
    number(key::kAistatsDailyDays, c.AistatsDailyDays);
    // Booleans go to the emitter directly. Through number they would convert to 0 or 1, which
    // yaml-cpp does not accept as a bool when the file is read again.
    out << YAML::Key << key::kAllowRegistration << YAML::Value << c.AllowRegistration;
    out << YAML::Key << key::kGitRunHooks << YAML::Value << c.GitRunHooks;
    number(key::kGatewayMaxCallsInFlight, c.GatewayMaxCallsInFlight);
    number(key::kGatewayMaxSubscriptions, c.GatewayMaxSubscriptions);
    number(key::kGatewayMaxSessions, c.GatewayMaxSessions);
    number(key::kGatewayMaxSessionsPerAccount, c.GatewayMaxSessionsPerAccount);
    number(key::kGatewayMaxAnonymousSessions, c.GatewayMaxAnonymousSessions);
    number(key::kGatewayAnonymousBodyBytes, c.GatewayAnonymousBodyBytes);
    number(key::kGatewayMaxLargeBodies, c.GatewayMaxLargeBodies);
    number(key::kSignInFailureDelayMs, c.SignInFailureDelayMs);
    text(key::kLspNpmRegistry, c.LspNpmRegistry);
    text(key::kLspRustAnalyzerReleases, c.LspRustAnalyzerReleases);
    text(key::kLspClangdReleases, c.LspClangdReleases);
    text(key::kOcrModelURL, c.OcrModelURL);
    // Unlike the bind addresses this list has no unset state, so the key is written even when
    // there is nothing in it.
    out << YAML::Key << key::kAgentReadPaths << YAML::Value;
    if (c.AgentReadPaths.empty()) {
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      out << YAML::BeginSeq;
      for (const auto& p : c.AgentReadPaths) out << p;
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
    // The emitter records misuse in its own state and may not throw, so its state has to be
    // checked before the text is used.
    if (!out.good()) return Fail(std::string(out.GetLastError()));
    std::string yaml = out.c_str();
    // The emitter does not end the document with a line break, so one is added to make it a proper
    // text file.
    yaml += '\n';
    return yaml;
  } catch (const YAML::Exception& e) {
    return Fail(std::string(e.what()));
  }
}

// Appends the file's bytes to out. On failure err holds errno from the open, or EIO when a read
// failed part-way, in which case out may already hold some bytes; on success err is 0. LoadFrom
// relies on ENOENT coming through unchanged.
bool ReadFile(const std::string& path, std::string& out, int& err) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err = errno;
    return false;
  }
  char buf[16 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // A zero from fread means either end of file or an error, and only ferror tells them apart. It
  // must be asked before fclose, which ends the stream's life.
  bool failed = std::ferror(f) != 0;
  err = failed ? EIO : 0;
  std::fclose(f);
  return !failed;
}

}  // namespace

// Used when there is no settings file. Fields not set here keep Config's own initial values: no
// bind list, both switches off, and no endpoint, tunnel or model address. The numbers repeat the
// ones in the template and in Config's field comments, so change them together.
Config DefaultConfig(std::string data_dir) {
  Config c;
  c.GatewayAddr = kDefaultGatewayAddr;
  c.DataDir = std::move(data_dir);
  c.Namespace = kDefaultNamespace;
  c.Backend = persist::kFSBackend;
  c.BackendAIStats = persist::kFSBackend;
  c.BackendLogs = persist::kFSBackend;
  c.AppStateMaxDocs = 1024;
  c.AppStateMaxValue = 1048576;
  c.AppStateMaxAppend = 4194304;
  c.TemplateRunsKept = 1000;
  c.Locale = kDefaultLocale;
  c.DesktopTransport = kTransportNative;
  c.CookieBridgeAddr = kDefaultCookieBridgeAddr;
  c.LogsRetentionDays = 7;
  c.AistatsRawDays = 90;
  c.AistatsDailyDays = 550;
  c.GatewayMaxCallsInFlight = 256;
  c.GatewayMaxSubscriptions = 256;
  c.GatewayMaxSessions = 512;
  c.GatewayMaxSessionsPerAccount = 64;
  c.GatewayMaxAnonymousSessions = 64;
  c.GatewayAnonymousBodyBytes = 65536;
  c.GatewayMaxLargeBodies = 4;
  c.SignInFailureDelayMs = 1000;
  c.LspNpmRegistry = "https://registry.npmjs.org";
  c.LspRustAnalyzerReleases = "https://github.com/rust-lang/rust-analyzer/releases/download";
  c.LspClangdReleases = "https://github.com/clangd/clangd/releases/download";
  return c;
}

// The text starts right after the opening bracket so the file has no blank first line. The
// returned view points at a literal and stays valid for the whole run. On the first start LoadFrom
// writes this text but uses DefaultConfig, so the two active keys must agree with that function or
// the second start would behave differently.
std::string_view DefaultTemplate() {
  return R"(# Quillnest runtime configuration.
# Changes take effect after a restart.

# HTTP gateway listen address, loopback only by default. ":18080" or
# "0.0.0.0:18080" lets devices on the LAN (for example phone sync) connect;
# for that, prefer gateway_bind_addrs (dual binding) over 0.0.0.0.
gateway_addr: "127.0.0.1:18080"

# Extra bind addresses, each with its own listener sharing the same handler:
# LAN access while loopback stays available for the tunnel client.
# gateway_bind_addrs:
#   - "192.168.1.10:18080"

# How the window talks to the gateway: "native" (the desktop shell's own IPC
# channel) or "ws" (a WebSocket through gateway_addr). Takes effect after a restart.
desktop_transport: "native"

# The cookie bridge's listen address (the browser extension and the MCP
# server reach it there), loopback only. A second copy of the program on
# this machine needs a port of its own here, as it needs its own
# gateway_addr.
# cookie_bridge_addr: "127.0.0.1:47613"

# Storage root. A relative path is resolved against the executable's folder;
# actor state lives in its ".actors" folder.
# data_dir: ".quillnest"

# Document store backend. "fs" keeps actor state as JSON files under the
# ".actors" folder of data_dir; the other backends register themselves in the
# backend registry. A misspelled or unregistered name is a start-up error,
# never a silent fallback.
# backend: "fs"

# Remote service address (host:port or URL, "127.0.0.1:6379" say); ignored
# by the embedded backends.
# backend_endpoint: ""

# Database, collection namespace or bucket within the remote service
# ("quillnest" say).
# backend_database: ""

# Connect through an SSH tunnel: the value is an SSH host id. The SSH service
# opens and owns the local forward listener and the backend dials its local port.
# backend_tunnel: ""

# Scoped backends: "fs" or "leveldb" (the embedded key-value store). Remote
# backends are not supported here, and a typo is a start-up error.
# backend_aistats: ""   # AI usage statistics
# backend_logs: ""      # backend logs

# Days backend logs are kept; 0 or less, or unset, falls back to 7.
# logs_retention_days: 7

# AI usage statistics: raw per-request records roll up into daily aggregates
# once the raw window expires; daily aggregates live for the daily window.
# 0 or less falls back to the default.
# aistats_raw_days: 90
# aistats_daily_days: 550

# Per-app quotas of the plug-in document store (state set, state append). The
# backend choice does not affect them; overwrites of existing keys do not count.
# appstate_max_docs_per_app: 1024
# appstate_max_value_bytes: 1048576
# appstate_max_append_bytes: 4194304

# Instantiations of workflow templates each project keeps in its run log, the
# newest; 0 or less falls back to the default.
# workflow_template_runs_kept: 1000

# Runtime namespace. Must match the namespaces declared in the schema
# manifest; changing it without updating the schema breaks callable routing.
# namespace: "quillnest"

# Default UI locale; supported values "zh-CN" and "en-US".
# locale: "zh-CN"

# Whether anyone who reaches the gateway may create an account for
# themselves (as a viewer). Off by default: the administrator creates accounts.
# allow_registration: false

# Whether the git commands the program runs itself (status, commits,
# worktrees...) run the repositories' hooks. Off by default: anyone who can
# write a file in a checkout could plant one.
# git_run_hooks: false

# What clients of the gateway may hold at once; past each limit the gateway
# refuses with a clear error ("503 Service Unavailable" with Retry-After for
# calls, sessions and large bodies). 0 or less falls back to the default.
# Calls of the HTTP call route ("/api/") admitted and not yet answered:
# gateway_max_calls_in_flight: 256
# Subscriptions and watches of one WebSocket session:
# gateway_max_subscriptions_per_session: 256
# WebSocket sessions in total, per signed-in account, and not signed in:
# gateway_max_sessions: 512
# gateway_max_sessions_per_account: 64
# gateway_max_anonymous_sessions: 64
# The largest request body of a caller without credentials, in bytes:
# gateway_anonymous_body_bytes: 65536
# Requests with a larger body being read or handled at once:
# gateway_max_large_bodies: 4

# After a failed sign-in, how long the account and the client's address must
# wait before the next attempt, in milliseconds; the wait doubles with each
# further failure in a row (up to five minutes) and ends with a success.
# sign_in_failure_delay_ms: 1000

# Where Settings -> Language servers downloads its pinned packages from: the
# npm registry and the release downloads of rust-analyzer and clangd.
# lsp_npm_registry: "https://registry.npmjs.org"
# lsp_rust_analyzer_releases: "https://github.com/rust-lang/rust-analyzer/releases/download"
# lsp_clangd_releases: "https://github.com/clangd/clangd/releases/download"

# Where the text recognition models are downloaded from: an address under
# which paddle_weights/det.onnx, rec.onnx and dict.txt are found (a mirror;
# every file must still match its pinned digest). Empty: no download.
# ocr_model_url: ""

# What an agent runs is confined by the kernel to its project's roots, its
# own temporary and cache folders and the system's folders (/usr, /etc,
# /opt...). Folders listed here may also be read (and their programs run):
# a toolchain installed under the home folder, for instance.
# agent_read_paths: []
)";
}

// Depends on the registry as it is at the moment of the call, so a backend must be registered
// before LoadFrom runs or a file that names it stops the start. The error lists the names that
// would have passed.
Status ValidateBackend(std::string_view name) {
  if (name.empty() || persist::IsBackendRegistered(name)) return {};
  return Fail(fmt::format("invalid backend {} (registered: {})", Quote(name), persist::JoinSupported()));
}

// The registry check comes first so that a misspelled name gets the list of registered backends,
// while a registered but unsuitable one gets the narrower "not supported" message.
Status ValidateScopedBackend(std::string_view name) {
  if (name.empty()) return {};
  if (Status st = ValidateBackend(name); !st) return st;
  if (name == persist::kFSBackend || name == persist::kLevelDBBackend) return {};
  return Fail(fmt::format("scoped backend {} not supported (only {}/{})", Quote(name), persist::kFSBackend,
                          persist::kLevelDBBackend));
}

// Everything is built in the local c, and each failure returns before the shared state is touched.
// A caller that loads again after an error still has the earlier record and folder.
Status LoadFrom(const std::string& exe_dir) {
  const std::string path = Join(exe_dir, kFileName);
  std::string text;
  int err = 0;
  Config c;
  if (!ReadFile(path, text, err)) {
    // Only a missing file leads to the defaults. A file that exists but cannot be read, for lack
    // of permission say, must fail here, because the branch below would put the template in its
    // place.
    if (err != ENOENT) {
      return Fail(fmt::format("config: read {}: open {}: {}", path, path, std::generic_category().message(err)));
    }
    // The data folder is stored already joined: with "/opt/app" as the folder, DataDir becomes
    // "/opt/app/.quillnest", and a later Save writes that full path.
    c = DefaultConfig(DefaultDataDirIn(exe_dir));
    // A settings file that cannot be written is no reason not to start.
    (void)persist::WriteFileAtomic(path, DefaultTemplate(), 0644);
  } else {
    auto parsed = Parse(text);
    if (!parsed) return Fail(fmt::format("config: parse {}: {}", path, parsed.error()));
    c = std::move(*parsed);
    // Fills in only the strings listed below; others, such as the locale, the cookie bridge
    // address and the download addresses, stay empty if the file left them so. Each backend is
    // filled before it is checked, so the validators' pass for an empty name does not come into
    // play here.
    if (c.GatewayAddr.empty()) c.GatewayAddr = kDefaultGatewayAddr;
    if (c.DataDir.empty()) c.DataDir = DefaultDataDirIn(exe_dir);
    if (c.Namespace.empty()) c.Namespace = kDefaultNamespace;
    if (c.DesktopTransport.empty()) c.DesktopTransport = kTransportNative;
    if (c.Backend.empty()) c.Backend = persist::kFSBackend;
    // The main backend may be anything registered; the two scoped ones below go through the
    // stricter check.
    if (Status st = ValidateBackend(c.Backend); !st) return Fail(fmt::format("config: {}: {}", path, st.error()));
    if (c.BackendAIStats.empty()) c.BackendAIStats = persist::kFSBackend;
    if (Status st = ValidateScopedBackend(c.BackendAIStats); !st) {
      return Fail(fmt::format("config: {}: {}", path, st.error()));
    }
    if (c.BackendLogs.empty()) c.BackendLogs = persist::kFSBackend;
    if (Status st = ValidateScopedBackend(c.BackendLogs); !st) {
      return Fail(fmt::format("config: {}: {}", path, st.error()));
    }
  }
  State& s = TheState();
  // Taken only after reading, parsing and checking are done, so readers do not wait on the disk.
  // Both members change under the one lock, so no reader of the record can run between the two
  // assignments.
  std::unique_lock lock(s.mu);
  s.config = std::move(c);
  s.exe_dir = exe_dir;
  return {};
}

void Init() {
  auto exe = GetExeDir();
  std::string dir;
  if (exe) {
    dir = *exe;
  } else {
    std::error_code ec;
    // With an error code the call does not throw but returns an empty path. The folder is then
    // empty and LoadFrom looks for the bare file name, relative to the working folder.
    dir = std::filesystem::current_path(ec).string();
  }
  if (Status st = LoadFrom(dir); !st) {
    fmt::print(stderr, "{}\n", st.error());
    std::exit(1);
  }
}

// A later Update does not reach a copy already taken. Code that needs several settings to agree
// should read them from one copy, not from repeated calls.
Config Get() {
  State& s = TheState();
  std::shared_lock lock(s.mu);
  return s.config;
}

// Runs the callback while holding the exclusive lock, so it must be short and must not call Get,
// Save or the path helpers, which would wait for the same lock. Nothing is validated here, and
// changes made before a throw stay in the record.
void Update(const std::function<void(Config&)>& change) {
  State& s = TheState();
  std::unique_lock lock(s.mu);
  change(s.config);
}

// Path and text are taken under one shared lock, so they belong to the same state; the slower disk
// write happens after it is released and does not hold up Update.
Status Save() {
  std::string path;
  Result<std::string> yaml;
  {
    State& s = TheState();
    std::shared_lock lock(s.mu);
    path = Join(s.exe_dir, kFileName);
    yaml = Marshal(s.config);
  }
  if (!yaml) return Fail(Wrapf(yaml.error(), "config: marshal: {}", yaml.error()));
  // Written like a document: a crash mid-write never leaves half a file.
  if (Status st = persist::WriteFileAtomic(path, *yaml, 0644); !st) {
    return Fail(Wrapf(st.error(), "config: write {}: {}", path, st.error()));
  }
  return {};
}

// Checks the scope and then the backend before changing anything, so a refused call leaves the
// record as it was. The change lives in memory until Save is called.
Status SetScopedBackend(std::string_view scope, std::string_view backend) {
  if (scope != kScopeLogs && scope != kScopeAIStats) {
    return Fail(fmt::format("unknown storage scope {}", Quote(scope)));
  }
  if (Status st = ValidateScopedBackend(backend); !st) return st;
  // The scope was checked above, so whatever is not "logs" must be "aistats".
  Update([&](Config& c) { (scope == kScopeLogs ? c.BackendLogs : c.BackendAIStats) = backend; });
  return {};
}

Result<std::string> GetExeDir() {
  std::error_code ec;
  // On Linux this link names the running binary itself, whatever the working folder or the way it
  // was started. For "/opt/app/quillnest" the result is "/opt/app".
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return exe.parent_path().string();
}

// Returns a copy, since a reference would outlive the lock and could be read while LoadFrom
// replaces the string.
std::string ExeDir() {
  State& s = TheState();
  std::shared_lock lock(s.mu);
  return s.exe_dir;
}

std::string DefaultDataDir() { return DefaultDataDirIn(ExeDir()); }

// With the program in "/opt/app" and HOME set to "/home/me", "~/q" gives "/home/me/q" and "q"
// gives "/opt/app/q". An empty path gives the program's folder itself. Only the exact "~/" prefix
// is expanded, not "~" alone or "~name".
std::string ResolveDataDir(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return Join(home, path.substr(2));
  }
  // Also reached by a "~/" path when HOME is unset or empty; the tilde is then an ordinary folder
  // name, as in "/opt/app/~/q".
  return Join(ExeDir(), path);
}

// Get and ExeDir each take and release the lock in turn, so this must not be called from inside an
// Update callback.
std::string ActorDataDir() { return Join(ResolveDataDir(Get().DataDir), ".actors"); }

persist::PersistConfig ActorStoreConfig(std::string_view prefix) {
  // One copy supplies the backend, endpoint, database and tunnel, so these four come from the same
  // state of the record.
  const Config c = Get();
  // Designated initialisers must follow the order in which PersistConfig declares its members, so
  // a reordering there has to be repeated here. No credential reference is passed on from the
  // settings.
  return persist::PersistConfig{.Backend = c.Backend,
                                .DataDir = ActorDataDir(),
                                .Prefix = std::string(prefix),
                                .Endpoint = c.BackendEndpoint,
                                .Database = c.BackendDatabase,
                                .CredentialRef = {},
                                .TunnelRef = c.BackendTunnel};
}

std::string BootThemeCachePath() { return Join(ResolveDataDir(Get().DataDir), "boot-theme.json"); }

// Splits off an optional suffix, parses the rest as a whole number and shifts it: "2 GiB" becomes
// 2 << 30 = 2147483648, "512MB" becomes 512 << 20 = 536870912, and "1048576" is taken as bytes.
Result<std::int64_t> ParseMemSize(std::string_view text) {
  std::string_view s = zarvo::base::TrimSpace(text);
  if (s.empty()) return Fail(std::string("empty value"));
  // Decimal and binary spellings both mean powers of 1024.
  struct Suffix {
    std::string_view text;
    int shift;
  };
  // No entry is the ending of another, so their order does not matter. A plain "b" would have to
  // come last, because "512mb" ends in it too; as it stands, "100b" is refused as an invalid
  // number.
  static constexpr Suffix kSuffixes[] = {{"gib", 30}, {"gb", 30}, {"mib", 20}, {"mb", 20}, {"kib", 10}, {"kb", 10}};
  // The lower-case copy serves only to match the suffix. The number is cut from the original text,
  // so the error message quotes what the user typed.
  const std::string lower = zarvo::base::ToLowerAscii(s);
  std::string_view number = s;
  int shift = 0;
  for (const Suffix& suf : kSuffixes) {
    if (std::string_view(lower).ends_with(suf.text)) {
      // The second trim allows a space before the suffix. A suffix on its own, such as "GB",
      // leaves an empty number, which is refused below.
      number = zarvo::base::TrimSpace(s.substr(0, s.size() - suf.text.size()));
      shift = suf.shift;
      break;
    }
  }
  std::string_view digits = number;
  // from_chars does not accept a leading plus sign, so one is removed by hand; "++5" still fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  // from_chars skips no spaces, ignores the locale and reports overflow through ec. It stops at
  // the first character it cannot use, so end must be compared with the end of the text to refuse
  // "1.5" or "12x".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Negative numbers and sizes past 64 bits are refused, never wrapped.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
      value > (std::numeric_limits<std::int64_t>::max() >> shift)) {
    return Fail(fmt::format("invalid number {}", Quote(number)));
  }
  // Cannot overflow, because the value was compared with the maximum shifted down by the same
  // amount. For GB that limit is 8589934591; one more is refused.
  return value << shift;
}

std::string GatewayAddr() {
  // getenv needs a null-terminated name, which data() gives only while the constant views a
  // complete literal. The override is not stored in the record, so Save keeps writing the file's
  // own address.
  const char* raw = std::getenv(kGatewayAddrEnv.data());
  if (raw != nullptr && *raw != '\0') return raw;
  return Get().GatewayAddr;
}

// A bad value is not fatal, unlike a bad settings file: it is reported and the default is used.
// "0" is a valid number and is returned as 0, not replaced by the default.
std::int64_t MemoryLimit() {
  const char* raw = std::getenv(kMemoryLimitEnv.data());
  if (raw == nullptr || *raw == '\0') return kDefaultMemoryLimit;
  auto parsed = ParseMemSize(raw);
  if (parsed) return *parsed;
  fmt::print(stderr, "config: invalid {}={} ({}); using default {} bytes\n", kMemoryLimitEnv, Quote(raw),
             parsed.error(), kDefaultMemoryLimit);
  return kDefaultMemoryLimit;
}

std::string QuillnestWebURL() {
  const char* raw = std::getenv(kWebURLEnv.data());
  // An unset variable is turned into an empty string first, since building a std::string from a
  // null pointer is undefined.
  std::string url = raw == nullptr ? "" : raw;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Tested after the slashes are removed, so a value made only of slashes also gives the default.
  return url.empty() ? std::string(kDefaultWebURL) : url;
}

}  // namespace quillnest::config
