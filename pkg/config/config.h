// The installation-wide settings: quillnest.yaml in the executable's folder,
// read once at start into one process-wide record, plus the few process-wide
// values that come from the environment (the soft memory limit, the product
// web address) and the data-folder paths every service stores under.
//
// When the file is missing the built-in defaults are used and a commented
// template is written in its place. When it exists, only the keys it names
// are set and the empty ones that must not stay empty are filled in; the
// storage backends are then checked against the document store's registry.
//
// The record is guarded by one reader-writer lock: readers take copies
// (Get), the desktop host's settings operations change it in place (Update)
// and write it back (Save).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "pkg/envvars/envvars.h"

namespace quillnest::persist {
struct PersistConfig;
}  // namespace quillnest::persist

namespace quillnest::config {

using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kFileName = "quillnest.yaml";
inline constexpr std::string_view kDefaultGatewayAddr = "127.0.0.1:18080";
inline constexpr std::string_view kDefaultNamespace = "quillnest";
inline constexpr std::string_view kDefaultLocale = "zh-CN";
// desktop_transport: the desktop shell's own message channel, or "ws".
inline constexpr std::string_view kTransportNative = "native";
inline constexpr std::string_view kTransportWebSocket = "ws";
inline constexpr std::string_view kDataDirName = ".quillnest";
// cookie_bridge_addr: where the cookie bridge listens (an empty setting
// means this address too).
inline constexpr std::string_view kDefaultCookieBridgeAddr = "127.0.0.1:47613";
inline constexpr std::int64_t kDefaultMemoryLimit = 4294967296;  // 4 GiB
inline constexpr std::string_view kMemoryLimitEnv = envvars::kMemoryLimit;
inline constexpr std::string_view kGatewayAddrEnv = envvars::kGatewayAddr;
inline constexpr std::string_view kWebURLEnv = envvars::kWebURL;
inline constexpr std::string_view kDefaultWebURL = "https://quillnest.app";

// The settings, in the order of the file's keys.
struct Config {
  std::string GatewayAddr{};  // gateway_addr
  // gateway_bind_addrs; empty (null) while the file never gave a list,
  // which callers tell apart from a list given empty.
  std::optional<std::vector<std::string>> GatewayBindAddrs{};
  std::string DataDir{};               // data_dir
  std::string Namespace{};             // namespace
  std::string Backend{};               // backend
  std::string BackendEndpoint{};       // backend_endpoint
  std::string BackendDatabase{};       // backend_database
  std::string BackendTunnel{};         // backend_tunnel
  std::string BackendAIStats{};        // backend_aistats
  std::string BackendLogs{};           // backend_logs
  std::int64_t AppStateMaxDocs = 0;    // appstate_max_docs_per_app; <= 0 means 1024
  std::int64_t AppStateMaxValue = 0;   // appstate_max_value_bytes; <= 0 means 1 MiB
  std::int64_t AppStateMaxAppend = 0;  // appstate_max_append_bytes; <= 0 means 4 MiB
  std::int64_t TemplateRunsKept = 0;   // workflow_template_runs_kept; <= 0 means 1000
  std::string Locale{};                // locale
  std::string DesktopTransport{};      // desktop_transport
  std::string CookieBridgeAddr{};      // cookie_bridge_addr
  std::int64_t LogsRetentionDays = 0;  // logs_retention_days; < 1 means 7
  std::int64_t AistatsRawDays = 0;     // aistats_raw_days; < 1 means 90
  std::int64_t AistatsDailyDays = 0;   // aistats_daily_days; <= 0 means 550
  bool AllowRegistration = false;      // allow_registration: anyone may create an account
  bool GitRunHooks = false;            // git_run_hooks: the program's git runs repositories' hooks
  // What gateway clients may hold at once; <= 0 means the default given.
  std::int64_t GatewayMaxCallsInFlight = 0;       // gateway_max_calls_in_flight; 256
  std::int64_t GatewayMaxSubscriptions = 0;       // gateway_max_subscriptions_per_session; 256
  std::int64_t GatewayMaxSessions = 0;            // gateway_max_sessions; 512
  std::int64_t GatewayMaxSessionsPerAccount = 0;  // gateway_max_sessions_per_account; 64
  std::int64_t GatewayMaxAnonymousSessions = 0;   // gateway_max_anonymous_sessions; 64
  std::int64_t GatewayAnonymousBodyBytes = 0;     // gateway_anonymous_body_bytes; 65536
  std::int64_t GatewayMaxLargeBodies = 0;         // gateway_max_large_bodies; 4
  // How long a failed sign-in bars the next one, per account and per client
  // address, in milliseconds; doubled with every further failure in a row.
  std::int64_t SignInFailureDelayMs = 0;  // sign_in_failure_delay_ms; <= 0 means 1000
  // Where managed language-server installs download from; the public
  // registry and release pages by default.
  std::string LspNpmRegistry{};           // lsp_npm_registry
  std::string LspRustAnalyzerReleases{};  // lsp_rust_analyzer_releases
  std::string LspClangdReleases{};        // lsp_clangd_releases
  // Where the text recognition models are downloaded from; empty (no public
  // model hub is reachable from every host) means they are not downloaded.
  std::string OcrModelURL{};  // ocr_model_url
  // Folders an agent's commands may read besides the system's (a
  // toolchain installed under the home folder, say); they run confined to
  // their project otherwise.
  std::vector<std::string> AgentReadPaths{};  // agent_read_paths

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in defaults, with the given data folder.
Config DefaultConfig(std::string data_dir);

// The fixed text written when the file is missing: every key with a comment
// and its default, only gateway_addr and desktop_transport active.
std::string_view DefaultTemplate();

// Reads <exe_dir>/quillnest.yaml into the process-wide record and makes
// exe_dir the executable's folder (missing file: defaults, template
// written). Fails with "config: read|parse <path>: ..." or
// "config: <path>: <backend error>"; the record is then unchanged.
Status LoadFrom(const std::string& exe_dir);

// Process start: LoadFrom the executable's folder (or the working folder
// when it is unknown); a failure is printed to standard error and ends the
// process with status 1.
void Init();

// A copy of the current record.
Config Get();
// Changes the record in place under the lock; persist with Save.
void Update(const std::function<void(Config&)>& change);
// Writes the whole record, plain YAML without comments, to the settings file.
Status Save();

// Validates `backend` as a scoped backend, then stores it for scope "logs"
// or "aistats" (an empty backend is stored as is). Nothing is written.
Status SetScopedBackend(std::string_view scope, std::string_view backend);

// Backend names: an empty name passes; otherwise it must be registered, and
// a scoped one must also be "fs" or the embedded key-value backend.
Status ValidateBackend(std::string_view name);
Status ValidateScopedBackend(std::string_view name);

// Paths.
Result<std::string> GetExeDir();
// The executable folder recorded at load (empty before).
std::string ExeDir();
// <exe dir>/.quillnest, or ".quillnest" when the exe dir is unknown.
std::string DefaultDataDir();
// Absolute paths unchanged; "~/x" below the home folder when it is known;
// anything else against the executable's folder. Nothing is created.
std::string ResolveDataDir(std::string_view path);
// The resolved data folder joined with ".actors": the root of actor state.
std::string ActorDataDir();
// The configured store (backend, endpoint, database, tunnel) for the actor
// state kept under `prefix` in ActorDataDir().
persist::PersistConfig ActorStoreConfig(std::string_view prefix);
// The resolved data folder joined with "boot-theme.json".
std::string BootThemeCachePath();

// Environment.
// QUILLNEST_MEMORY_LIMIT parsed with ParseMemSize; unset or empty gives 4 GiB;
// an invalid value is reported on standard error and gives 4 GiB.
std::int64_t MemoryLimit();
// The gateway's listen address: QUILLNEST_GATEWAY_ADDR when non-empty, else
// the gateway_addr setting (used as given, a bare ":9000" included).
std::string GatewayAddr();
// "512MB", "2 GiB", "1048576": decimal and binary suffixes both mean powers
// of 1024; fails with "empty value" or "invalid number %q".
Result<std::int64_t> ParseMemSize(std::string_view text);
// QUILLNEST_QUILLNEST_WEB_URL without trailing "/", else kDefaultWebURL.
std::string QuillnestWebURL();

}  // namespace quillnest::config
