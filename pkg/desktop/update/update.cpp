// The update check, the verified download and the installer's start.
#include "pkg/desktop/update/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/desktop/update/launch.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::desktop::update {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::string Trim(std::string_view s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  return b < e ? std::string(b, e) : std::string();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A semantic version: the numbers, and the pre-release identifiers.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool IsNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (!IsNumeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

bool ValidIdentifiers(std::string_view s, bool numeric_rule, std::vector<std::string>* out) {
  for (std::string_view id : Split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (numeric_rule && IsNumeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (out) out->emplace_back(id);
  }
  return true;
}

std::optional<SemVer> Normalize(std::string_view text) {
  std::string v = Trim(text);
  if (v.empty() || v == "dev") return std::nullopt;
  if (v[0] != 'v') v = "v" + v;
  std::string_view rest = std::string_view(v).substr(1);
  SemVer out;
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!ValidIdentifiers(rest.substr(plus + 1), false, nullptr)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!ValidIdentifiers(rest.substr(dash + 1), true, &out.pre)) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> nums = Split(rest, '.');
  if (nums.size() > 3) return std::nullopt;
  std::uint64_t* slots[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < nums.size(); ++i) {
    if (!ParseNumber(nums[i], *slots[i])) return std::nullopt;
  }
  return out;
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = IsNumeric(a[i]), bn = IsNumeric(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int Compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePre(a.pre, b.pre);
}

json::object MetaJSON(const AppUpdateMeta& m) {
  json::object o;
  o["public_version"] = m.PublicVersion;
  o["channel"] = m.Channel;
  o["platform"] = m.Platform;
  o["file"] = m.File;
  o["url"] = m.URL;
  o["sha256"] = m.Sha256;
  o["size"] = m.Size;
  o["notes"] = m.Notes;
  return o;
}

void CurlInitOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// The final path element of a manifest's file name; empty when it names
// no plain file (empty, ".", "..", or hidden).
std::string PlainFileName(std::string_view file) {
  std::size_t cut = file.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? file : file.substr(cut + 1));
  if (name.empty() || name[0] == '.') return {};
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return name;
}

std::string Hex(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// The SHA-256 of a file's content; empty when it cannot be read.
std::string FileDigest(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(kCopyChunk);
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return ok ? Hex(out, len) : std::string();
}

// The SHA-256 of a download, worked out on a job of its own as the chunks
// arrive, so that the digest overlaps the transfer instead of following each
// chunk on the receiving thread. At most kQueuedChunks chunks wait: a digest
// slower than the network holds the transfer back rather than growing
// memory. Add is called from one thread; Finish waits for the job and may be
// called once, from that thread.
class StreamDigest {
 public:
  StreamDigest() : queue_(kQueuedChunks), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
    running_.Add();
    wendrel::concurrency::Go([this] {
      while (std::optional<std::string> chunk = queue_.Pop()) EVP_DigestUpdate(md_, chunk->data(), chunk->size());
      running_.Done();
    });
  }
  ~StreamDigest() {
    Finish();
    EVP_MD_CTX_free(md_);
  }
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void Add(const char* data, std::size_t len) { queue_.Push(std::string(data, len)); }
  // The digest in lower-case hex, once every chunk added is hashed.
  std::string Finish() {
    if (hex_.empty()) {
      queue_.Close();
      running_.Wait();
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(md_, digest, &len);
      hex_ = Hex(digest, len);
    }
    return hex_;
  }

 private:
  static constexpr std::size_t kQueuedChunks = 16;
  wendrel::concurrency::BoundedQueue<std::string> queue_;
  EVP_MD_CTX* md_;  // the job's alone until running_ is done
  wendrel::concurrency::WaitGroup running_;
  std::string hex_;
};

}  // namespace

// One HTTP exchange through curl: the status line, the body (into a string
// up to a limit, or into a sink), and an abort when the updater stops.
struct Updater::Transfer {
  std::string status_line;
  long code = 0;
  std::string body;
  std::size_t body_limit = 0;
  bool over_limit = false;
  std::function<bool(const char*, std::size_t)> sink;  // false: abort
  const std::atomic<bool>* stop = nullptr;
  // The no-progress limit: the time since the last byte arrived.
  std::optional<std::chrono::steady_clock::duration> stall;
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_change{};
  bool stalled = false;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // Every response's first line (after a redirect too) replaces the last.
    if (line.starts_with("HTTP/")) {
      std::size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      t->status_line = std::string(rest);
    }
    return size * n;
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t len = size * n;
    if (t->sink) return t->sink(data, len) ? len : 0;
    if (t->body.size() + len > t->body_limit) {
      t->body.append(data, t->body_limit - t->body.size());
      t->over_limit = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
  static int OnProgress(void* self, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->stop && t->stop->load()) return 1;
    if (!t->stall) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now_bytes != t->last_bytes) {
      t->last_bytes = now_bytes;
      t->last_change = now;
    } else if (now - t->last_change > *t->stall) {
      t->stalled = true;
      return 1;
    }
    return 0;
  }

  // Runs the exchange; the curl error text on a failure to send or read
  // (not a status other than 200).
  std::optional<std::string> Run(const std::string& url, std::optional<wc::Duration> whole,
                                 std::optional<wc::Duration> stall) {
    CurlInitOnce();
    CURL* h = curl_easy_init();
    if (!h) return std::string("curl_easy_init failed");
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may only lead to https: the manifest's digest is all that
    // vouches for the file, so the way to it must not be open to others.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kCopyChunk));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    if (whole) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*whole).count()));
    }
    this->stall = stall;
    last_change = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    if (rc == CURLE_OK) return std::nullopt;
    // A body cut at its limit was stopped here on purpose.
    if (rc == CURLE_WRITE_ERROR && over_limit) return std::nullopt;
    if (rc == CURLE_WRITE_ERROR && sink) return std::nullopt;  // the sink says why
    if (stalled) {
      return fmt::format("no data for {} s", std::chrono::duration_cast<std::chrono::seconds>(*this->stall).count());
    }
    return std::string(err[0] ? err : curl_easy_strerror(rc));
  }
};

std::string StatusJSON(const UpdateStatus& s) {
  json::object o;
  o["phase"] = s.Phase;
  o["current_version"] = s.CurrentVersion;
  o["channel"] = s.Channel;
  o["update_available"] = s.UpdateAvailable;
  if (s.Remote) o["remote"] = MetaJSON(*s.Remote);
  o["progress"] = s.Progress;
  o["path"] = s.Path;
  o["error"] = s.Error;
  return json::serialize(o);
}

zb::Result<AppUpdateMeta> DecodeManifest(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return zb::Fail(ec.message());
  if (!v.is_object()) return zb::Fail(std::string("the manifest is not a JSON object"));
  AppUpdateMeta m;
  struct Slot {
    std::string_view key;
    std::string* text;
  } slots[] = {{"public_version", &m.PublicVersion},
               {"channel", &m.Channel},
               {"platform", &m.Platform},
               {"file", &m.File},
               {"url", &m.URL},
               {"sha256", &m.Sha256},
               {"notes", &m.Notes}};
  std::map<std::string, int> seen;
  for (const auto& kv : v.as_object()) {
    const std::string key = Lower(kv.key());
    if (++seen[key] > 1) return zb::Fail(zb::Errorf("duplicate key {}", key));
    if (key == "size") {
      if (kv.value().is_null()) continue;
      if (kv.value().is_int64()) {
        m.Size = kv.value().as_int64();
      } else if (kv.value().is_uint64() && kv.value().as_uint64() <= INT64_MAX) {
        m.Size = static_cast<std::int64_t>(kv.value().as_uint64());
      } else {
        return zb::Fail(std::string("size is not an integer"));
      }
      continue;
    }
    for (const Slot& s : slots) {
      if (key != s.key) continue;
      if (kv.value().is_null()) break;
      if (!kv.value().is_string()) return zb::Fail(zb::Errorf("{} is not a string", s.key));
      *s.text = std::string(kv.value().as_string());
      break;
    }
  }
  return m;
}

bool IsNewerVersion(std::string_view remote, std::string_view current) {
  std::optional<SemVer> r = Normalize(remote), c = Normalize(current);
  return r && c && Compare(*r, *c) > 0;
}

std::string BaseURL(std::string_view env_value) {
  std::string v = Trim(env_value);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(kBuiltinBaseURL) : v;
}

std::string FileSha256(const std::string& path) { return FileDigest(path); }

bool IsTrustedURL(std::string_view url) {
  const std::string lower = Lower(url);
  if (lower.starts_with("https://")) return lower.size() > 8;
  if (!lower.starts_with("http://")) return false;
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part would let "http://127.0.0.1@elsewhere" pass for loopback.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string CutErrorText(std::string text) {
  if (text.size() > kErrorTextLimit) {
    text.resize(kErrorTextLimit);
    text += kTruncatedMark;
  }
  return text;
}

std::shared_ptr<Updater> Updater::New(UpdaterOptions options) {
  return std::shared_ptr<Updater>(new Updater(std::move(options)));
}

Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : wc::RealClock()) {}

Updater::~Updater() {
  stopping_ = true;
  std::lock_guard lk(mu_);
  stopped_ = true;
  loop_timer_.Stop();
  quit_timer_.Stop();
}

UpdateStatus Updater::GetUpdateStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}

UpdateStatus Updater::SetPhase(const std::function<void(UpdateStatus&)>& change) {
  UpdateStatus copy;
  {
    std::lock_guard lk(mu_);
    change(status_);
    copy = status_;
  }
  Publish(copy);
  return copy;
}

void Updater::Publish(const UpdateStatus& s) {
  if (options_.publish) options_.publish(StatusJSON(s));
  if (!options_.log) return;
  if (s.Phase == kPhaseIdle) {
    std::lock_guard lk(mu_);
    const zb::Time now = clock_.Now();
    if (idle_log_ && now.Sub(*idle_log_) < kIdleLogInterval) return;
    idle_log_ = now;
  }
  LogFields fields{{"phase", s.Phase}, {"channel", s.Channel}, {"current", s.CurrentVersion}};
  if (s.Remote) fields["remote"] = s.Remote->PublicVersion;
  if (!s.Error.empty()) fields["err"] = CutErrorText(s.Error);
  if (!s.Path.empty()) fields["path"] = s.Path;
  options_.log("info", std::string(kLogStatusPrefix) + s.Phase, fields);
}

UpdateStatus Updater::FailCheck(const zb::Error& err) {
  const std::string text = CutErrorText(err.Text());
  return SetPhase([&](UpdateStatus& s) {
    s.Error = text;
    s.Phase = kPhaseError;
  });
}

UpdateStatus Updater::CheckUpdate() {
  {
    UpdateStatus copy;
    {
      std::lock_guard lk(mu_);
      if (status_.Phase == kPhaseChecking) return status_;
      status_.Phase = kPhaseChecking;
      status_.Error.clear();
      copy = status_;
    }
    Publish(copy);
  }
  if (!options_.checks_allowed) {
    return SetPhase([](UpdateStatus& s) {
      s.Phase = kPhaseIdle;
      s.Error.clear();
    });
  }
  const std::string channel = options_.build_channel == "beta" ? "beta" : "stable";
  const std::string url = fmt::format("{}/releases/{}/latest.json", options_.base_url, channel);
  if (!IsTrustedURL(url)) return FailCheck(zb::Errorf(kFmtInsecureURL, "update check", url));
  Transfer t;
  t.body_limit = kManifestLimit + 1;
  t.stop = &stopping_;
  if (std::optional<std::string> err = t.Run(url, options_.manifest_timeout, std::nullopt)) {
    return FailCheck(zb::Errorf(kFmtCheckRequest, *err));
  }
  if (t.code != 200) {
    std::string body = t.body.substr(0, kErrorBodyLimit);
    return FailCheck(zb::Errorf(kFmtCheckStatus, t.status_line, CutErrorText(std::move(body))));
  }
  if (t.body.size() > kManifestLimit) {
    return FailCheck(zb::Errorf(kFmtCheckDecode, fmt::format("the manifest exceeds {} bytes", kManifestLimit)));
  }
  zb::Result<AppUpdateMeta> meta = DecodeManifest(t.body);
  if (!meta) return FailCheck(zb::Errorf(kFmtCheckDecode, meta.error().Text()));
  const bool newer = IsNewerVersion(meta->PublicVersion, options_.public_version);
  return SetPhase([&](UpdateStatus& s) {
    s.Channel = channel;
    s.CurrentVersion = options_.public_version;
    s.Remote = *meta;
    s.UpdateAvailable = newer;
    s.Phase = newer ? kPhaseAvailable : kPhaseIdle;
  });
}

void Updater::DismissUpdate() {
  SetPhase([](UpdateStatus& s) {
    s.UpdateAvailable = false;
    if (s.Phase == kPhaseAvailable) s.Phase = kPhaseIdle;
  });
}

zb::Result<UpdateStatus> Updater::DownloadUpdate() {
  AppUpdateMeta meta;
  UpdateStatus copy;
  {
    std::lock_guard lk(mu_);
    if (downloading_) return status_;
    if (!status_.UpdateAvailable || !status_.Remote) return zb::Fail(std::string(kErrNoUpdate));
    downloading_ = true;
    meta = *status_.Remote;
    status_.Phase = kPhaseDownloading;
    status_.Progress = 0;
    status_.Error.clear();
    copy = status_;
  }
  Publish(copy);
  zb::Result<std::string> path = DownloadInto(meta);
  {
    std::lock_guard lk(mu_);
    downloading_ = false;
  }
  if (!path) {
    const zb::Error err = path.error();
    FailCheck(err);
    return zb::Fail(err);
  }
  return SetPhase([&](UpdateStatus& s) {
    s.Phase = kPhaseReady;
    s.Progress = 100;
    s.Path = *path;
  });
}

zb::Result<std::string> Updater::DownloadInto(const AppUpdateMeta& meta) {
  if (Trim(meta.Sha256).empty()) return zb::Fail(std::string(kErrNoSha256));
  const std::string name = PlainFileName(meta.File);
  if (name.empty()) return zb::Fail(zb::Errorf(kFmtBadFileName, meta.File));
  if (!IsTrustedURL(meta.URL)) return zb::Fail(zb::Errorf(kFmtInsecureURL, "update download", meta.URL));

  std::string home = options_.home_dir;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
  }
  if (home.empty()) return zb::Fail(std::string(kErrNoHome));
  std::error_code ec;
  fs::path folder = fs::path(home) / "Downloads";
  if (!fs::is_directory(folder, ec)) folder = fs::path(home);
  const std::string want = Lower(Trim(meta.Sha256));
  // Another file of that name is replaced only when it is this very
  // installer (an earlier download); else the download takes a free name.
  fs::path final_path = folder / name;
  for (int n = 1; fs::exists(fs::symlink_status(final_path, ec)); ++n) {
    // The size tells most other files apart without reading them.
    if (fs::is_regular_file(fs::symlink_status(final_path, ec)) &&
        (meta.Size <= 0 || fs::file_size(final_path, ec) == static_cast<std::uintmax_t>(meta.Size)) &&
        FileDigest(final_path) == want) {
      break;
    }
    const fs::path base(name);
    final_path = folder / fmt::format("{} ({}){}", base.stem().string(), n, base.extension().string());
  }
  const fs::path partial = final_path.string() + ".partial";

  const int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return zb::Fail(zb::Errorf(kFmtFileOp, "create", partial.string(), std::strerror(errno)));
  fchmod(fd, 0600);
  auto discard = [&] { fs::remove(partial, ec); };

  StreamDigest digest;
  std::int64_t written = 0;
  int last_progress = 0;
  std::string write_error;
  Transfer t;
  t.stop = &stopping_;
  t.body_limit = kErrorBodyLimit;
  // The body goes to the file only when the answer is a 200; the final
  // answer's status line always comes before its first body byte.
  t.sink = [&](const char* data, std::size_t len) {
    if (!t.status_line.starts_with("200")) {
      t.body.append(data, std::min(len, kErrorBodyLimit - std::min(kErrorBodyLimit, t.body.size())));
      return true;
    }
    for (std::size_t off = 0; off < len;) {
      ssize_t n = write(fd, data + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = std::strerror(errno);
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    digest.Add(data, len);
    written += static_cast<std::int64_t>(len);
    if (meta.Size > 0) {
      // 100 is for a verified file only.
      const int p = static_cast<int>(std::min<std::int64_t>(written * 100 / meta.Size, 99));
      if (p != last_progress) {
        last_progress = p;
        SetPhase([p](UpdateStatus& s) { s.Progress = p; });
      }
    }
    return true;
  };
  std::optional<std::string> err = t.Run(meta.URL, std::nullopt, options_.stall_timeout);
  const std::string got = digest.Finish();
  const bool close_failed = close(fd) != 0;
  const int close_errno = errno;
  if (err) {
    discard();
    return zb::Fail(zb::Errorf(kFmtDownloadRequest, *err));
  }
  if (!write_error.empty()) {
    discard();
    return zb::Fail(zb::Errorf(kFmtFileOp, "write", partial.string(), write_error));
  }
  if (t.code != 200) {
    discard();
    return zb::Fail(zb::Errorf(kFmtDownloadStatus, t.status_line, CutErrorText(t.body)));
  }
  if (close_failed) {
    discard();
    return zb::Fail(zb::Errorf(kFmtFileOp, "close", partial.string(), std::strerror(close_errno)));
  }
  if (got != want) {
    discard();
    return zb::Fail(zb::Errorf(kFmtShaMismatch, got, Trim(meta.Sha256)));
  }
  // The verified installer is made executable for its start.
  fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::rename(partial, final_path, ec);
  if (ec) {
    discard();
    return zb::Fail(zb::Errorf(kFmtFileOp, "rename", partial.string(), ec.message()));
  }
  return final_path.string();
}

zb::Status Updater::InstallUpdate() {
  std::string path;
  {
    std::lock_guard lk(mu_);
    if (status_.Phase != kPhaseReady || status_.Path.empty()) return zb::Fail(std::string(kErrNotReady));
    path = status_.Path;
  }
  const std::string folder = fs::path(path).parent_path().string();
  if (zb::Status st = StartDetached(path, {}, folder); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kFmtStartInstaller, st.error().Text()));
  }
  std::lock_guard lk(mu_);
  quit_timer_.Stop();
  auto quit = options_.quit;
  quit_timer_ = clock_.AfterFunc(kQuitDelay, [quit] {
    if (quit) quit();
  });
  return {};
}

zb::Status Updater::RevealUpdateInFolder() {
  const std::string path = GetUpdateStatus().Path;
  if (path.empty()) return zb::Fail(std::string(kErrNoDownload));
  if (!options_.reveal) return zb::Fail(std::string(kErrRevealUnsupported));
  return options_.reveal(path);
}

void Updater::StartLoop() {
  if (!options_.checks_allowed) return;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  loop_start_ = clock_.MonotonicNow() + kFirstCheckDelay;
  std::weak_ptr<Updater> weak = weak_from_this();
  loop_timer_ = clock_.AfterFunc(kFirstCheckDelay, [weak] {
    if (auto self = weak.lock()) self->Tick(0);
  });
}

void Updater::Tick(std::uint64_t n) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    ++ticks_running_;
    // Fixed rate: the next tick is due at its place on the schedule,
    // whatever this check takes.
    const wc::MonoTime next = loop_start_ + kCheckInterval * static_cast<std::int64_t>(n + 1);
    std::weak_ptr<Updater> weak = weak_from_this();
    loop_timer_ = clock_.AfterFunc(next - clock_.MonotonicNow(), [weak, n] {
      if (auto self = weak.lock()) self->Tick(n + 1);
    });
  }
  CheckUpdate();
  std::lock_guard lk(mu_);
  --ticks_running_;
  ticks_done_.notify_all();
}

void Updater::Stop() {
  stopping_ = true;
  std::unique_lock lk(mu_);
  stopped_ = true;
  loop_timer_.Stop();
  ticks_done_.wait(lk, [this] { return ticks_running_ == 0; });
}

}  // namespace quillnest::desktop::update
