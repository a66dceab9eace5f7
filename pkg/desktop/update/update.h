// Updates of the desktop application: the check of the update server's
// release manifest, the download of a newer installer into the user's
// Downloads folder with its SHA-256 verified, and its start on request.
//
// Every change of the status is published whole ("quillnest:update"), so the
// page never has to merge events. A download cannot be subverted: the
// manifest and the installer come over https only (plain http only from the
// loopback interface), nothing is downloaded that cannot be verified, the
// file is kept under a plain name of its own and replaces no file but an
// identical earlier download, and progress stays below 100 until the digest
// matched.
//
// Thread-safe: mu_ guards the status, the idle-log time, the download and
// loop flags and the loop timer; it is never held while publishing,
// fetching or writing. Stop ends the loop and any transfer and waits for
// the loop's job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "pkg/envvars/envvars.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::desktop::update {

namespace wc = wendrel::concurrency;

inline constexpr std::string_view kUpdateEventName = "quillnest:update";
inline constexpr std::string_view kBaseURLEnv = envvars::kUpdateBaseURL;
inline constexpr std::string_view kBuiltinBaseURL = "https://updates.quillnest.app";

inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseError = "error";

// Limits.
inline constexpr wc::Duration kManifestTimeout = std::chrono::seconds(15);
// The installer may take as long as it needs while bytes keep coming.
inline constexpr wc::Duration kDownloadStallTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kManifestLimit = 1048576;
inline constexpr std::size_t kErrorBodyLimit = 4096;
inline constexpr std::size_t kErrorTextLimit = 512;
inline constexpr std::size_t kCopyChunk = 262144;
inline constexpr wc::Duration kFirstCheckDelay = std::chrono::seconds(15);
inline constexpr wc::Duration kCheckInterval = std::chrono::hours(4);
inline constexpr wc::Duration kIdleLogInterval = std::chrono::hours(24);
inline constexpr wc::Duration kQuitDelay = std::chrono::milliseconds(300);

// Fixed texts.
inline constexpr std::string_view kTruncatedMark = "...(truncated)";
inline constexpr std::string_view kFmtCheckStatus = "update check: {}: {}";
inline constexpr std::string_view kFmtCheckDecode = "update check: decode latest.json: {}";
inline constexpr std::string_view kFmtCheckRequest = "update check: {}";
inline constexpr std::string_view kFmtDownloadStatus = "update download: {}: {}";
inline constexpr std::string_view kFmtDownloadRequest = "update download: {}";
inline constexpr std::string_view kFmtShaMismatch = "update download: sha256 mismatch: got {} want {}";
inline constexpr std::string_view kFmtInsecureURL = "{}: refusing a URL that is neither https nor loopback: {}";
inline constexpr std::string_view kErrNoSha256 = "update download: the manifest gives no sha256";
inline constexpr std::string_view kFmtBadFileName = "update download: the manifest's file name {} names no plain file";
inline constexpr std::string_view kErrNoHome = "update download: no home folder";
inline constexpr std::string_view kFmtFileOp = "update download: {} {}: {}";
inline constexpr std::string_view kErrNoUpdate = "desktop: no update available";
inline constexpr std::string_view kErrNotReady = "desktop: no verified update ready";
inline constexpr std::string_view kErrNoDownload = "desktop: no downloaded update";
inline constexpr std::string_view kErrRevealUnsupported = "desktop: reveal not supported on this platform";
inline constexpr std::string_view kFmtStartInstaller = "desktop: start installer: {}";
inline constexpr std::string_view kLogStatusPrefix = "update status ";

// The release manifest "latest.json".
struct AppUpdateMeta {
  std::string PublicVersion;
  std::string Channel;
  std::string Platform;
  std::string File;
  std::string URL;
  std::string Sha256;
  std::int64_t Size = 0;
  std::string Notes;

  friend bool operator==(const AppUpdateMeta&, const AppUpdateMeta&) = default;
};

struct UpdateStatus {
  std::string Phase;
  std::string CurrentVersion;
  std::string Channel;
  bool UpdateAvailable = false;
  std::optional<AppUpdateMeta> Remote;
  int Progress = 0;
  std::string Path;
  std::string Error;
};

// The status as the event's JSON object.
std::string StatusJSON(const UpdateStatus& status);
// Decodes a manifest (keys in any letter case; two keys that differ only
// in case are refused).
zarvo::base::Result<AppUpdateMeta> DecodeManifest(std::string_view body);
// Whether `remote` is a newer version than `current` by semantic-version
// precedence; a text that is no version ("dev", empty) is never newer nor
// older.
bool IsNewerVersion(std::string_view remote, std::string_view current);
// The base URL from the variable's value (trimmed, trailing "/" removed),
// or the built-in one when that is empty.
std::string BaseURL(std::string_view env_value);
// Whether `url` is https, or http to a loopback address.
bool IsTrustedURL(std::string_view url);
// The lower-case hexadecimal SHA-256 of a file's content (a symbolic link
// is not followed); empty when it cannot be read.
std::string FileSha256(const std::string& path);
// `text` cut to 512 bytes plus "...(truncated)" when longer.
std::string CutErrorText(std::string text);

using LogFields = std::map<std::string, std::string>;

struct UpdaterOptions {
  std::string base_url;         // as BaseURL gives it
  std::string public_version;   // the build's public version
  std::string build_channel;    // "beta" checks the beta channel
  bool checks_allowed = false;  // the build's autoUpdate flag
  // Called after every change with the status's JSON; may be empty.
  std::function<void(std::string json)> publish;
  // The host's log; may be empty.
  std::function<void(std::string_view level, std::string_view message, const LogFields& fields)> log;
  // Shows a file in the file manager; empty: not supported.
  std::function<zarvo::base::Status(const std::string& path)> reveal;
  // Quits the application so that the installer can replace it.
  std::function<void()> quit;
  // The home folder; empty: $HOME.
  std::string home_dir;
  // The time limit of the manifest's exchange and the installer's
  // no-progress limit.
  wc::Duration manifest_timeout = kManifestTimeout;
  wc::Duration stall_timeout = kDownloadStallTimeout;
  // Null: the real clock.
  wc::Clock* clock = nullptr;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> New(UpdaterOptions options);
  ~Updater();

  // Failures end in phase "error"; never an error of its own.
  UpdateStatus CheckUpdate();
  UpdateStatus GetUpdateStatus() const;
  void DismissUpdate();
  // Blocks until the download ended; a failure is the status's error too.
  zarvo::base::Result<UpdateStatus> DownloadUpdate();
  zarvo::base::Status InstallUpdate();
  zarvo::base::Status RevealUpdateInFolder();

  // When checks are allowed: the first check kFirstCheckDelay from now,
  // then one every kCheckInterval.
  void StartLoop();
  // The stop hook: ends the loop, aborts transfers and waits for the
  // loop's job.
  void Stop();

  struct Transfer;

 private:
  explicit Updater(UpdaterOptions options);
  // Applies `change` under mu_, then publishes a copy.
  UpdateStatus SetPhase(const std::function<void(UpdateStatus&)>& change);
  void Publish(const UpdateStatus& status);
  UpdateStatus FailCheck(const zarvo::base::Error& err);
  zarvo::base::Result<std::string> DownloadInto(const AppUpdateMeta& meta);
  void Tick(std::uint64_t n);

  const UpdaterOptions options_;
  wc::Clock& clock_;

  mutable std::mutex mu_;
  UpdateStatus status_;                        // guarded by mu_
  std::optional<zarvo::base::Time> idle_log_;  // guarded by mu_
  bool downloading_ = false;                   // guarded by mu_
  bool stopped_ = false;                       // guarded by mu_
  // Set by Stop: transfers under way end at their next progress report.
  std::atomic<bool> stopping_{false};
  wc::Timer loop_timer_;       // guarded by mu_
  wc::MonoTime loop_start_{};  // guarded by mu_
  int ticks_running_ = 0;      // guarded by mu_
  std::condition_variable ticks_done_;
  wc::Timer quit_timer_;  // guarded by mu_
};

}  // namespace quillnest::desktop::update
