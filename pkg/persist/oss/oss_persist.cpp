/*
 * Keeps documents and append logs as objects in one S3 bucket. A document is a single object, its
 * name plus ".json"; an append log is a run of numbered objects below the name plus "/".
 * NewOSSPersist checks the settings and builds the client, through which the store does its
 * reading and writing. Save, Load, Delete and Append check the name before any request. app_mu_
 * guards app_seq_, the last number given out for a log, which NextSeq fills from a listing on
 * first use.
 */
#include "pkg/persist/oss/oss_persist.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/name.h"
#include "pkg/persist/net.h"
#include "pkg/persist/oss/s3_client.h"
#include "pkg/persist/resolvers.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::oss {

using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

namespace {

constexpr std::string_view kDocExt = ".json";
// Ends in a time stamp, so a backup's key does not end in ".json" and List passes over it.
constexpr std::string_view kCorruptMark = ".json.corrupt-";
constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kUserAgent = "quillnest/persist-oss";

// A lone ":" passes and leaves the port empty; DialTarget then fills in the default.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The reason an authority does not parse as a URL's, or empty when it does;
// fills host (brackets removed) and port.
std::string ParseAuthority(std::string_view authority, std::string& host, std::string& port) {
  // User information is dropped up to the last "@", as a password may hold one; keys come from the
  // credential instead.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Refuses control characters, blanks and DEL; bytes from 0x80 up pass.
  for (char c : authority) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
      return fmt::format("invalid character {} in host name", Quote(std::string(1, c)));
  }
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view colon_port = authority.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return fmt::format("invalid port {} after host", Quote(colon_port));
    host = std::string(authority.substr(1, close - 1));
    port = colon_port.empty() ? std::string() : std::string(colon_port.substr(1));
    return {};
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    port.clear();
    return {};
  }
  std::string_view colon_port = authority.substr(colon);
  if (!ValidOptionalPort(colon_port)) return fmt::format("invalid port {} after host", Quote(colon_port));
  host = std::string(authority.substr(0, colon));
  port = std::string(colon_port.substr(1));
  return {};
}

// Padded to 20 digits, more than the 19 an int64 can need, so that keys sort as text in number
// order. Unpadded, "10" would come before "9".
std::string SeqText(std::int64_t seq) { return fmt::format("{:020d}", seq); }

}  // namespace

// Endpoint --------------------------------------------------------------------

std::string OSSEndpoint::DialTarget() const {
  // An IPv6 host was stored without its brackets and gets them back here, as its colons would run
  // into the port: "::1" with Secure set and no port gives "[::1]:443".
  std::string port = Port.empty() ? std::string(Secure ? "443" : "80") : Port;
  if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, port);
  return fmt::format("{}:{}", Host, port);
}

Result<OSSEndpoint> ParseOSSEndpoint(std::string_view setting) {
  if (setting.empty()) return Fail(std::string(msg::kNoEndpoint));
  OSSEndpoint ep;
  std::string_view rest = setting;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    ep.Secure = false;
  }
  // The authority ends where a path, query or fragment begins.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string reason = ParseAuthority(authority, ep.Host, ep.Port);
  if (reason.empty() && ep.Host.empty()) reason = "missing host";
  if (!reason.empty()) {
    Error cause(fmt::format("parse {}: {}", Quote("http://" + std::string(rest)), reason));
    return Fail(Wrapf(cause, msg::kEndpoint, Quote(setting), cause));
  }
  return ep;
}

// Opening ---------------------------------------------------------------------

Result<std::shared_ptr<Persist>> NewOSSPersist(const PersistConfig& config) {
  if (config.Database.empty()) return Fail(std::string(msg::kNoBucket));
  auto ep = ParseOSSEndpoint(config.Endpoint);
  if (!ep) return Fail(ep.error());
  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());
  const std::string target = ep->DialTarget();
  // Keys travel in the clear over plain http: only to this machine, or
  // inside an SSH tunnel.
  bool has_keys = !cred->AccessKey.empty() || !cred->Secret.empty();
  if (has_keys && !ep->Secure && config.TunnelRef.empty() && !IsLoopbackEndpoint(target)) {
    return Fail(fmt::format(msg::kClearText, Quote(config.Endpoint)));
  }
  S3ClientConfig cc;
  cc.secure = ep->Secure;
  cc.host_port = target;
  cc.access_key = cred->AccessKey;
  cc.secret = cred->Secret;
  cc.http.user_agent = std::string(kUserAgent);
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, target);
    if (!local) return Fail(local.error());
    // Connections go to the forward's local end; the URL, the signed Host
    // header and TLS keep naming the real server, so its certificate is
    // still checked against its own name.
    cc.http.connect_to = *local;
  }
  auto client = std::make_unique<S3Client>(std::move(cc));
  // The bucket comes from Database. Slashes are trimmed off the prefix because Key adds its own
  // and List counts exactly one after it.
  return std::make_shared<OSSPersist>(std::move(client), config.Database, std::string(TrimSlashes(config.Prefix)));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A backend already registered under this name is kept.
    if (!IsBackendRegistered(kBackend)) RegisterBackend(kBackend, NewOSSPersist);
  });
}

// The store -------------------------------------------------------------------

OSSPersist::OSSPersist(std::unique_ptr<S3Client> client, std::string bucket, std::string prefix)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

OSSPersist::~OSSPersist() = default;

// Empty parts add no slash, so a store without a prefix gets "a/b.json" and not "/a/b.json". With
// nothing to join the key is empty.
std::string OSSPersist::Key(std::initializer_list<std::string_view> parts) const {
  std::string key = prefix_;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!key.empty()) key += '/';
    key += p;
  }
  return key;
}

std::string OSSPersist::DocKey(std::string_view name) const { return Key({std::string(name) + std::string(kDocExt)}); }

// The closing slash keeps a listing for "log" from also matching the parts of "log2".
std::string OSSPersist::AppendPrefix(std::string_view name) const { return Key({name}) + "/"; }

Status OSSPersist::Save(std::string_view name, ConstValueRef value) {
  if (auto st = ValidateName(name); !st) return st;
  auto bytes = Encode(value);
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kSave, Quote(name), bytes.error()));
  if (auto st = client_->PutObject(bucket_, DocKey(name), *bytes, kJSONType); !st) {
    return Fail(Wrapf(st.error(), msg::kSave, Quote(name), st.error()));
  }
  return {};
}

Status OSSPersist::Load(std::string_view name, ValueRef target) {
  if (auto st = ValidateName(name); !st) return st;
  const std::string key = DocKey(name);
  auto body = client_->GetObject(bucket_, key);
  if (!body) {
    // A missing document is reported as the plain ErrStateNotExist, without the name, apart from
    // other failures.
    if (IsNoSuchKey(body.error())) return Fail(ErrStateNotExist);
    return Fail(Wrapf(body.error(), msg::kLoad, Quote(name), body.error()));
  }
  auto decoded = Decode(*body, target);
  if (decoded) return {};
  const Error& derr = decoded.error();
  // The undecodable bytes are copied aside before the original is removed. If the copy fails, the
  // original stays where it is and the error mentions no backup; in the other order a failed copy
  // would lose the data.
  const std::string backup = Key({std::string(name) + std::string(kCorruptMark) + BackupStamp()});
  if (auto st = client_->PutObject(bucket_, backup, *body, ""); !st) {
    return Fail(Wrapf(derr, msg::kDecode, Quote(name), derr));
  }
  // The copy is safe; a failed removal only means the next Load reports
  // the same corruption again.
  (void)client_->RemoveObject(bucket_, key);
  return Fail(Wrapf(derr, msg::kDecodeBackedUp, Quote(name), derr, backup));
}

Status OSSPersist::Delete(std::string_view name) {
  if (auto st = ValidateName(name); !st) return st;
  // A missing document is no error, as the name may hold only appended parts, and a Delete that
  // failed halfway can be run again.
  if (auto st = client_->RemoveObject(bucket_, DocKey(name)); !st && !IsNoSuchKey(st.error())) {
    return Fail(Wrapf(st.error(), msg::kDelete, Quote(name), st.error()));
  }
  // Everything below the name goes too, nested documents included: deleting "agent/a1" also
  // removes "agent/a1/x.json".
  auto keys = client_->ListKeys(bucket_, AppendPrefix(name));
  if (!keys) return Fail(Wrapf(keys.error(), msg::kCascadeList, Quote(name), keys.error()));
  if (keys->empty()) return {};
  // Two kinds of failure: an error result means the request as a whole failed, while a list holds
  // the keys that could not be removed.
  auto failures = client_->RemoveObjects(bucket_, *keys);
  if (!failures) {
    // Some S3-compatible servers lack the bulk removal or fail it as a whole;
    // removing one key at a time reaches the same end, as each removal may
    // be repeated safely.
    for (const std::string& key : *keys) {
      if (auto st = client_->RemoveObject(bucket_, key); !st && !IsNoSuchKey(st.error())) {
        return Fail(Wrapf(st.error(), msg::kCascadeDelete, Quote(name), st.error()));
      }
    }
    return {};
  }
  for (const DeleteFailure& f : *failures) {
    if (IsNoSuchKey(f.error)) continue;
    return Fail(Wrapf(f.error, msg::kCascadeDelete, Quote(name), f.error));
  }
  return {};
}

Result<std::vector<std::string>> OSSPersist::List(std::string_view prefix) {
  // The prefix is taken as a whole folder: "logs" and "logs/" both list below "logs/" and leave
  // out "logs2". With no store prefix either, base is empty and the whole bucket is listed.
  std::string base = Key({TrimSlashes(prefix)});
  if (!base.empty()) base += '/';
  auto keys = client_->ListKeys(bucket_, base);
  if (!keys) return Fail(Wrapf(keys.error(), msg::kList, Quote(prefix), keys.error()));
  std::vector<std::string> names;
  // Names are returned relative to the store, not to the asked prefix. With prefix_ "user", strip
  // is 5, and the 16 characters of "user/logs/x.json" lose 5 in front and 5 behind to give
  // "logs/x".
  const std::size_t strip = prefix_.empty() ? 0 : prefix_.size() + 1;
  for (const std::string& key : *keys) {
    if (!key.ends_with(kDocExt) || key.size() < strip + kDocExt.size()) continue;
    names.push_back(key.substr(strip, key.size() - strip - kDocExt.size()));
  }
  return names;
}

Status OSSPersist::Append(std::string_view name, std::string_view data) {
  if (auto st = ValidateName(name); !st) return st;
  // Each append becomes an object of its own, so earlier parts are not read or rewritten. If the
  // upload fails its number stays used, which leaves a gap but keeps the order.
  auto seq = NextSeq(name);
  if (!seq) return Fail(seq.error());
  if (auto st = client_->PutObject(bucket_, Key({name, SeqText(*seq)}), data, ""); !st) {
    return Fail(Wrapf(st.error(), msg::kAppend, Quote(name), st.error()));
  }
  return {};
}

Result<std::int64_t> OSSPersist::NextSeq(std::string_view name) {
  std::lock_guard lock(app_mu_);
  auto it = app_seq_.find(name);
  if (it == app_seq_.end()) {
    // One listing per name and store; the lock keeps a concurrent first
    // append of the same name from reading the same maximum.
    auto max = MaxSeq(name);
    if (!max) return Fail(max.error());
    it = app_seq_.emplace(std::string(name), *max).first;
  }
  // Raised before it is returned: a new log starts at 1, and one whose highest part is 3 goes on
  // with 4. Delete does not reset the entry, so a log begun again in the same store continues its
  // numbering.
  return ++it->second;
}

Result<std::int64_t> OSSPersist::MaxSeq(std::string_view name) {
  const std::string prefix = AppendPrefix(name);
  auto keys = client_->ListKeys(bucket_, prefix);
  if (!keys) return Fail(Wrapf(keys.error(), msg::kAppendScan, Quote(name), keys.error()));
  // Stays 0 when there are no parts yet.
  std::int64_t max = 0;
  for (const std::string& key : *keys) {
    // Keys below the name that are not plain numbers, such as "sub/0001" or "x.json", are skipped,
    // as are numbers too large for an int64.
    std::string_view rest = std::string_view(key).substr(prefix.size());
    std::int64_t n = 0;
    const char* first = rest.data();
    // from_chars reads a minus sign but not a plus, so the plus is stepped over by hand.
    if (!rest.empty() && rest.front() == '+') ++first;  // a sign is part of a decimal number
    auto [end, ec] = std::from_chars(first, rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size() || first == rest.data() + rest.size()) continue;
    if (n > max) max = n;
  }
  return max;
}

}  // namespace quillnest::persist::oss
