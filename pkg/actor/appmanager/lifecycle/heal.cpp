// Re-extracting missing native artifacts at start.
#include "pkg/actor/appmanager/lifecycle/heal.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/persist/atomic_file.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingZip = "no such file";
constexpr std::string_view kLogHealed = "appmanager: restored missing artifact from package zip";
constexpr std::string_view kLogZipMissing =
    "appmanager: artifact self-heal skipped — package zip missing (no self-heal possible)";
constexpr std::string_view kLogFailed = "appmanager: artifact self-heal failed";
constexpr std::string_view kLogUnverifiable =
    "appmanager: artifact self-heal skipped — no recorded artifact hash or artifact outside the inventory";

// A missing archive, recognised again by IsMissingPackageZip.
const zb::Error& ErrZipMissing() {
  static zb::NoDestructor<zb::Error> e{std::string(kMissingZip)};
  return *e;
}

zb::Result<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (!ec) return zb::Fail(ErrZipMissing());
    return zb::Fail(zb::Error(ec.message()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(zb::Error("cannot open " + path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return zb::Fail(zb::Error("read failed: " + path));
  return bytes;
}

bool EqualFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsHealCandidate(const state::AppRecord& record) {
  if (record.Manifest.Runtime != state::kRuntimeNative) return false;
  if (record.ArtifactPath.empty() || record.PackagePath.empty() || !record.Abi) return false;
  if (state::IsCleanupState(record.State)) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(record.ArtifactPath, ec);
  return st.type() == fs::file_type::not_found;
}

bool IsVerifiableHeal(const state::AppRecord& record, const packages::Inventory& inventory) {
  return !record.ArtifactHash.empty() && inventory.Owned(record.ArtifactPath);
}

bool IsMissingPackageZip(const zb::Error& error) { return error.Is(ErrZipMissing()); }

zb::Status HealArtifactFromPackage(const state::AppRecord& record) {
  zb::Result<std::string> zip = ReadWhole(record.PackagePath);
  if (!zip) return zb::Fail(zb::Wrapf(zip.error(), fmt::runtime(kErrHealZipMissing), zip.error().Text()));
  zb::Result<packages::PackageFiles> pkg = packages::ParseZipPackage(*zip);
  if (!pkg) return zb::Fail(zb::Wrapf(pkg.error(), fmt::runtime(kErrHealParse), pkg.error().Text()));
  if (pkg->Artifact().empty()) return zb::Fail(std::string(kErrHealNoArtifact));
  if (!record.ArtifactHash.empty()) {
    const std::string got = packages::Sha256Hex(pkg->Artifact());
    if (!EqualFoldHex(got, record.ArtifactHash)) {
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrHealHash), got, record.ArtifactHash)));
    }
  }
  const fs::path dir = fs::path(record.ArtifactPath).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrHealMkdir), ec.message())));
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  }
  if (zb::Status st = persist::WriteFileAtomic(record.ArtifactPath, pkg->Artifact(), 0644); !st) {
    return zb::Fail(zb::Wrapf(st.error(), fmt::runtime(kErrHealWrite), st.error().Text()));
  }
  return {};
}

void Lifecycle::HealMissingArtifacts() {
  std::vector<std::pair<std::string, state::AppRecord>> candidates;
  {
    // The file-status queries run under the lock: the set of candidates is
    // the records as they stand at this one moment.
    std::lock_guard lk(registry_.Mu());
    for (const auto& [id, record] : registry_.TablesLocked().records) {
      if (IsHealCandidate(record)) candidates.emplace_back(id, record);
    }
  }
  const wendrel::actor::LoggerPtr log = registry_.Log();
  for (const auto& [id, record] : candidates) {
    const wendrel::actor::LogArgs fields{"app", id, "artifact", record.ArtifactPath, "package", record.PackagePath};
    // Without a hash to check it against, or outside the inventory, a
    // written file could be anything, anywhere.
    if (!IsVerifiableHeal(record, inventory_)) {
      if (log) log->Warn(kLogUnverifiable, fields);
      continue;
    }
    zb::Status st = HealArtifactFromPackage(record);
    if (!log) continue;
    if (st) {
      log->Info(kLogHealed, {"app", id, "artifact", record.ArtifactPath});
      continue;
    }
    wendrel::actor::LogArgs with_error = fields;
    with_error.push_back(std::string("error"));
    with_error.push_back(st.error().Text());
    if (IsMissingPackageZip(st.error())) {
      log->Warn(kLogZipMissing, with_error);
    } else {
      log->Error(kLogFailed, with_error);
    }
  }
}

}  // namespace quillnest::appmanager::lifecycle
