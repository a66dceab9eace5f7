// Ensure, the install record and the swap into place.
#include "pkg/actor/lspserver/installer/ensure.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/lspserver/installer/errors.h"
#include "pkg/actor/lspserver/installer/unpack.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver::installer {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

// The stored form of the record, read leniently: unknown keys ignored,
// missing ones empty.
struct StoredRecord {
  std::string Tool, Version, URL, SHA256, Kind, InstalledAt;
};
// The keys must stay equal to those EncodeRecord writes. If "tool" differed, ReadRecord would
// return an empty Tool and Ensure would install again on each call.
ZARVO_RECORD(StoredRecord, "lspinstaller", ZARVO_FIELD(Tool, "Tool", R"(json:"tool")"),
             ZARVO_FIELD(Version, "Version", R"(json:"version")"), ZARVO_FIELD(URL, "URL", R"(json:"url")"),
             ZARVO_FIELD(SHA256, "SHA256", R"(json:"sha256")"), ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"),
             ZARVO_FIELD(InstalledAt, "InstalledAt", R"(json:"installed_at")"));

zb::Error EnsureErrno(int err) { return zb::Error(std::strerror(err)); }

std::string NowUTC() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The reentrant form, since gmtime's shared buffer could be overwritten by another thread.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Works only within one file system, and a directory cannot replace a non-empty one this way,
// which is why PublishDirectory first moves the old folder aside.
Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const zb::Error cause = EnsureErrno(errno);
    return zb::Fail(zb::Errorf("rename {} {}: {}", from, to, cause.Text()));
  }
  return {};
}

Result<std::string> NewWorkDir(const std::string& root, const std::string& tool) {
  // Placed under `root`, like the tool's folder, so that publishing can be a rename and not a
  // copy. The UUID separates simultaneous installs of the same tool.
  const fs::path dir = fs::path(root) / ".tmp" / ("installer-" + tool + "-" + NewUUID());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtStagingDir, ec.message()));
  return dir.string();
}

Status WriteRecord(const std::string& folder, const Manifest& m, const Asset& a) {
  const InstallRecord rec{.Tool = m.Tool,
                          .Version = m.Version,
                          .URL = a.URL,
                          .SHA256 = zb::ToLowerAscii(a.SHA256),
                          .Kind = a.Kind,
                          .InstalledAt = NowUTC()};
  const std::string text = EncodeRecord(rec);
  const std::string path = (fs::path(folder) / kRecordFile).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const zb::Error cause = EnsureErrno(errno);
    return zb::Fail(zb::Wrapf(cause, kFmtWriteRecord, cause.Text()));
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, because the close below may overwrite errno.
  const int err = errno;
  // close stands first in the condition so that it runs even after a failed write; the other way
  // round, the descriptor would leak. When both fail, the write's error is the one reported.
  if (::close(fd) != 0 || !ok) {
    const zb::Error cause = EnsureErrno(ok ? errno : err);
    return zb::Fail(zb::Wrapf(cause, kFmtWriteRecord, cause.Text()));
  }
  return {};
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source is the only acceptable one; without it the
    // names would collide, so fall back to the clock and the process.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>((t >> (i % 8 * 8)) ^ (::getpid() >> (i % 4)));
  }
  // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xa7 becomes 0x47,
  // and a byte 8 of 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Ensure and InstalledVersion both find the folder through this function, so they agree on where
// the record lies. The path is normalised as text alone, so the folder need not exist yet.
std::string ToolDir(const std::string& root, const Manifest& manifest) {
  fs::path p(root);
  for (const std::string& c : DirComponents(manifest.InstallDir)) p /= c;
  return p.lexically_normal().string();
}

// Writes the keys in a fixed order, indented by two spaces and without a final newline. `last`
// leaves out the comma, which JSON forbids before the closing brace.
std::string EncodeRecord(const InstallRecord& r) {
  std::string out = "{\n";
  auto field = [&out](std::string_view key, const std::string& value, bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    zb::AppendJSONQuoted(out, value, /*escape_html=*/true);
    out += last ? "\n" : ",\n";
  };
  field("tool", r.Tool, false);
  field("version", r.Version, false);
  field("url", r.URL, false);
  field("sha256", r.SHA256, false);
  field("kind", r.Kind, false);
  field("installed_at", r.InstalledAt, true);
  out += "}";
  return out;
}

// Has three outcomes: an error when the file exists but cannot be read, an empty optional when
// there is no usable record, and otherwise the record. Damaged JSON counts as no record, so Ensure
// repairs such a folder by installing again.
Result<std::optional<InstallRecord>> ReadRecord(const std::string& folder) {
  const std::string path = (fs::path(folder) / kRecordFile).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that some parent in the path is a plain file, so no record can exist there
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<InstallRecord>();
    const zb::Error cause = EnsureErrno(errno);
    return zb::Fail(zb::Wrapf(cause, kFmtReadRecord, cause.Text()));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const zb::Error cause = EnsureErrno(errno);
      ::close(fd);
      return zb::Fail(zb::Wrapf(cause, kFmtReadRecord, cause.Text()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  StoredRecord s;
  const std::string_view trimmed = zb::TrimSpace(text);
  // The first character is checked so that `null` or `[]` counts as no record, whatever the parser
  // would make of it.
  if (trimmed.empty() || trimmed.front() != '{' || !zarvo::transport::UnmarshalJSON(text, s)) {
    return std::optional<InstallRecord>();
  }
  return std::optional<InstallRecord>(InstallRecord{.Tool = s.Tool,
                                                    .Version = s.Version,
                                                    .URL = s.URL,
                                                    .SHA256 = s.SHA256,
                                                    .Kind = s.Kind,
                                                    .InstalledAt = s.InstalledAt});
}

// Puts `staged` at `target`. With nothing there, one rename is enough; otherwise the old folder
// moves aside, the new one moves in, and the old one is deleted. If the second rename fails, the
// old folder is moved back. Between the two renames `target` does not exist for a moment.
Status PublishDirectory(const std::string& staged, const std::string& target) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtParentDir, ec.message()));
  // Does not follow links: a symbolic link at `target`, even a dangling one, counts as present and
  // is itself moved aside.
  const fs::file_status st = fs::symlink_status(target, ec);
  // A missing target may set `ec` too, so the file type decides whether this is a real failure.
  if (ec && st.type() != fs::file_type::not_found) return zb::Fail(zb::Errorf(kFmtStatTarget, ec.message()));
  if (st.type() == fs::file_type::not_found) return Rename(staged, target);
  const std::string aside = target + ".old-" + NewUUID();
  if (Status moved = Rename(target, aside); !moved) {
    return zb::Fail(zb::Wrapf(moved.error(), kFmtMoveAside, moved.error().Text()));
  }
  Status placed = Rename(staged, target);
  if (placed) {
    fs::remove_all(aside, ec);  // a leftover ".old-" folder is harmless
    return {};
  }
  // If moving back fails as well, the old installation stays under its ".old-" name, and the error
  // carries both texts.
  if (Status back = Rename(aside, target); !back) {
    return zb::Fail(zb::Wrapf(placed.error(), kFmtRollback, placed.error().Text(), back.error().Text()));
  }
  // The old folder is back in place, but the caller still learns that the new one was not
  // published.
  return placed;
}

// Makes sure the manifest's version is in place: it skips if the record already matches, and
// otherwise downloads, unpacks, records and publishes. Until the publish step, all writing happens
// in the work folder, so an earlier failure leaves an existing installation as it was.
Result<EnsureResult> Ensure(const wc::ContextPtr& ctx, const std::string& root, const EnsureOptions& options,
                            const Manifest& manifest) {
  if (Status st = manifest.Validate(); !st) return zb::Fail(st.error());
  if (zb::TrimSpace(root).empty()) return zb::Fail(std::string(kErrManagedRoot));
  const std::string dir = ToolDir(root, manifest);
  // Only tool and version are compared, not URL or digest. A record that cannot be read does not
  // fail the call; it leads to a new install.
  if (Result<std::optional<InstallRecord>> rec = ReadRecord(dir);
      rec && *rec && (*rec)->Tool == manifest.Tool && (*rec)->Version == manifest.Version) {
    return EnsureResult{
        .Outcome = std::string(kOutcomeSkipped), .Tool = manifest.Tool, .Version = manifest.Version, .Dir = dir};
  }
  Result<Asset> asset = manifest.Select(kGOOS, kGOARCH);
  if (!asset) return zb::Fail(asset.error());
  Result<std::string> work = NewWorkDir(root, manifest.Tool);
  if (!work) return zb::Fail(work.error());
  // Deletes the work folder on every return from here on. After a successful publish the payload
  // has already been renamed away, so only the downloaded artifact goes with it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*work};

  const HttpClient client = options.client.value_or(HttpClient{});
  // Zero or less selects the default. Passed on as it is, a 0 would mean "no limit" to
  // HttpDownload.
  const std::int64_t max_download =
      options.max_download_bytes > 0 ? options.max_download_bytes : kDefaultMaxDownloadBytes;
  const std::int64_t max_extract = options.max_extract_bytes > 0 ? options.max_extract_bytes : kDefaultMaxExtractBytes;
  const std::int64_t max_entries = options.max_entries > 0 ? options.max_entries : kDefaultMaxEntries;

  const std::string artifact = (fs::path(*work) / "artifact.download").string();
  if (Status st = HttpDownload(ctx, client, asset->URL, artifact, asset->SHA256, max_download, options.progress); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kFmtTool, manifest.Tool, st.error().Text()));
  }
  const std::string payload = (fs::path(*work) / "payload").string();
  std::error_code ec;
  fs::create_directories(payload, ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtCreatePayload, ec.message()));
  if (Status st = Unpack(artifact, payload, max_download, max_extract, max_entries, *asset); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kFmtTool, manifest.Tool, st.error().Text()));
  }
  // Written into the payload before publishing, so the record appears in the tool's folder
  // together with the files it describes, never ahead of them.
  if (Status st = WriteRecord(payload, manifest, *asset); !st) return zb::Fail(st.error());
  if (Status st = PublishDirectory(payload, dir); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kFmtPublish, dir, st.error().Text()));
  }
  return EnsureResult{
      .Outcome = std::string(kOutcomeInstalled), .Tool = manifest.Tool, .Version = manifest.Version, .Dir = dir};
}

// Unlike Ensure, this returns a failed read as an error. The result is empty if there is no record
// or it names another tool; a record that lacks its version gives an empty string instead.
Result<std::optional<std::string>> InstalledVersion(const std::string& root, const Manifest& manifest) {
  if (Status st = manifest.Validate(); !st) return zb::Fail(st.error());
  Result<std::optional<InstallRecord>> rec = ReadRecord(ToolDir(root, manifest));
  if (!rec) return zb::Fail(rec.error());
  if (!*rec || (*rec)->Tool != manifest.Tool) return std::optional<std::string>();
  return std::optional<std::string>((*rec)->Version);
}

}  // namespace quillnest::lspserver::installer
