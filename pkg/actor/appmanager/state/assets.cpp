// The content-addressed asset files beside the state document.
#include "pkg/actor/appmanager/state/assets.h"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "pkg/persist/atomic_file.h"

namespace quillnest::appmanager::state {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Stores each asset under the hash of its bytes and puts references in place of inline bytes
// before a save, then reverses this after a load. Offload goes through Write for records and
// pending reloads alike, and Rehydrate goes through Read. Write stops at the first error, whereas
// Read reports a bad blob through the warning sink and carries on with the rest.
constexpr std::string_view kWarnBlobMissing = "appmanager: asset blob missing from side store";
constexpr std::string_view kWarnBlobCorrupt = "appmanager: asset blob corrupt in side store (hash mismatch)";

// Two digits per byte, high half first: 0x1f becomes "1f".
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

std::optional<std::string> ReadWhole(const fs::path& p, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    error = fs::exists(p, ec) ? "cannot open " + p.string() : "open " + p.string() + ": no such file or directory";
    return std::nullopt;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

// Writes `assets` and returns the references, old references of names the
// record no longer holds inline kept (blobs that were missing at load).
zb::Status OffloadOne(const AssetStore& store, std::string_view app_id, AssetMap& assets, AssetRefMap& refs) {
  if (assets.empty()) return {};
  zb::Result<AssetRefMap> written = store.Write(app_id, assets);
  if (!written) return zb::Fail(written.error());
  // Names that now have inline bytes take their new hash; only names absent from `assets` keep the
  // old one. This must run before `assets` is cleared, or every old reference would look absent.
  for (auto& [name, hash] : refs) {
    if (!assets.contains(name)) written->emplace(name, hash);
  }
  refs = std::move(*written);
  assets.clear();
  return {};
}

void RehydrateOne(const AssetStore& store, std::string_view app_id, AssetMap& assets, const AssetRefMap& refs,
                  const WarnSink& warn) {
  // Inline bytes win over references, so assets already in memory are not replaced by what is on
  // disk.
  if (refs.empty() || !assets.empty()) return;
  assets = store.Read(app_id, refs, warn);
}

}  // namespace

std::string AssetContentHash(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return Hex(md, sizeof md);
}

// The result is joined to the base folder, and RemoveApp deletes that path recursively. An empty
// ID or ".." used directly would reach the whole store or its parent, so such IDs are hashed to
// "x-" plus 16 digits.
std::string AssetDirName(std::string_view app_id) {
  if (!app_id.empty() && app_id != "." && app_id != ".." && app_id.find('/') == std::string_view::npos &&
      app_id.find('\\') == std::string_view::npos) {
    return std::string(app_id);
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(app_id.data()), app_id.size(), md);
  return "x-" + Hex(md, 8);
}

zb::Result<AssetRefMap> AssetStore::Write(std::string_view app_id, const AssetMap& assets) const {
  AssetRefMap out;
  if (!Available()) return out;
  const fs::path dir = fs::path(base_) / AssetDirName(app_id);
  for (const auto& [name, bytes] : assets) {
    std::string hash = AssetContentHash(bytes.view());
    const fs::path target = dir / hash;
    std::error_code ec;
    fs::file_status st = fs::status(target, ec);
    // A missing file may also set `ec`; that is the normal case of a new blob and must not count
    // as a failure.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return zb::Fail(zb::Errorf("appmanager: asset store stat {}: {}", name, ec.message()));
    }
    if (!fs::exists(st)) {
      fs::create_directories(dir, ec);
      if (ec) return zb::Fail(zb::Errorf("appmanager: asset store mkdir: {}", ec.message()));
      fs::permissions(dir, fs::perms(0755), ec);
      // A partly written file under this name would pass the existence check above on later writes
      // and stay as it is, hence the atomic write.
      if (zb::Status w = persist::WriteFileAtomic(target.string(), bytes.view(), 0644); !w) {
        return zb::Fail(zb::Wrapf(w.error(), "appmanager: asset store write {}: {}", name, w.error().Text()));
      }
    }
    out.emplace(name, std::move(hash));
  }
  return out;
}

AssetMap AssetStore::Read(std::string_view app_id, const AssetRefMap& refs, const WarnSink& warn) const {
  AssetMap out;
  if (!Available()) return out;
  const fs::path dir = fs::path(base_) / AssetDirName(app_id);
  for (const auto& [name, hash] : refs) {
    std::string error;
    std::optional<std::string> bytes = ReadWhole(dir / hash, error);
    if (!bytes) {
      if (warn) warn(kWarnBlobMissing, app_id, name, error);
      continue;
    }
    // The file name is the expected hash, so hashing the bytes again reveals changed content; that
    // asset is left out of the result.
    if (AssetContentHash(*bytes) != hash) {
      if (warn) warn(kWarnBlobCorrupt, app_id, name, {});
      continue;
    }
    out.emplace(name, zarvo::schema::Bytes(std::move(*bytes)));
  }
  return out;
}

void AssetStore::RemoveApp(std::string_view app_id) const {
  if (!Available()) return;
  std::error_code ec;
  fs::remove_all(fs::path(base_) / AssetDirName(app_id), ec);
}

zb::Status AssetStore::Offload(RecordTable& records, PendingReloadTable& pending) const {
  // This guard protects the data: without a base folder Write succeeds with an empty map, and
  // OffloadOne would then clear the inline assets.
  if (!Available()) return {};
  // A failure returns at once and leaves earlier entries already converted, so the tables passed
  // in should be copies.
  for (auto& [id, r] : records) {
    if (zb::Status st = OffloadOne(*this, id, r.Assets, r.AssetRefs); !st) return st;
  }
  for (auto& [id, p] : pending) {
    if (zb::Status st = OffloadOne(*this, id, p.CandidateAssets, p.CandidateAssetRefs); !st) return st;
  }
  return {};
}

void AssetStore::Rehydrate(RecordTable& records, PendingReloadTable& pending, const WarnSink& warn) const {
  for (auto& [id, r] : records) RehydrateOne(*this, id, r.Assets, r.AssetRefs, warn);
  for (auto& [id, p] : pending) RehydrateOne(*this, id, p.CandidateAssets, p.CandidateAssetRefs, warn);
}

}  // namespace quillnest::appmanager::state
