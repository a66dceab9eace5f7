// The install records, their stored form and the install state.
#include "pkg/actor/lspserver/managed/records.h"

#include <filesystem>

#include "pkg/actor/lspserver/installer/ensure.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver::managed {

namespace fs = std::filesystem;

namespace {

// The stored twin of Asset, kept apart so that the JSON form is fixed here. ToStored fills it by
// position and five neighbouring members are strings, so reordering them would still compile while
// swapping values.
struct StoredAsset {
  std::string GOOS, GOARCH, URL, SHA256, Kind;
  bool StripTopLevel = false;
  std::string InstallName;
};
// The json tags are the format of records already saved. Renaming one makes the old value
// unreadable under the new name. The asset's keys are capitalised, unlike those of the record
// around it.
ZARVO_RECORD(StoredAsset, "lspserver", ZARVO_FIELD(GOOS, "GOOS", R"(json:"GOOS")"),
             ZARVO_FIELD(GOARCH, "GOARCH", R"(json:"GOARCH")"), ZARVO_FIELD(URL, "URL", R"(json:"URL")"),
             ZARVO_FIELD(SHA256, "SHA256", R"(json:"SHA256")"), ZARVO_FIELD(Kind, "Kind", R"(json:"Kind")"),
             ZARVO_FIELD(StripTopLevel, "StripTopLevel", R"(json:"StripTopLevel")"),
             ZARVO_FIELD(InstallName, "InstallName", R"(json:"InstallName")"));

struct StoredInstall {
  std::string Tool, Version, Dir, BinaryPath, InstalledAt;
  StoredAsset Asset;
};
// An empty BinaryPath is left out of the JSON, and on reading the member then keeps its empty
// default, so the round trip gives the same record.
ZARVO_RECORD(StoredInstall, "lspserver", ZARVO_FIELD(Tool, "Tool", R"(json:"tool")"),
             ZARVO_FIELD(Version, "Version", R"(json:"version")"), ZARVO_FIELD(Dir, "Dir", R"(json:"dir")"),
             ZARVO_FIELD(BinaryPath, "BinaryPath", R"(json:"binary_path,omitempty")"),
             ZARVO_FIELD(InstalledAt, "InstalledAt", R"(json:"installed_at")"),
             ZARVO_FIELD(Asset, "Asset", R"(json:"asset")"));

// The values are listed in the declaration order of StoredInstall and StoredAsset; a new member
// needs a place here, in FromStored and in the ZARVO_RECORD list.
StoredInstall ToStored(const ManagedInstall& m) {
  const Asset& a = m.SelectedAsset;
  return StoredInstall{
      m.Tool,        m.Version,
      m.Dir,         m.BinaryPath,
      m.InstalledAt, StoredAsset{a.GOOS, a.GOARCH, a.URL, a.SHA256, a.Kind, a.StripTopLevel, a.InstallName}};
}

ManagedInstall FromStored(const StoredInstall& s) {
  const StoredAsset& a = s.Asset;
  return ManagedInstall{.Tool = s.Tool,
                        .Version = s.Version,
                        .Dir = s.Dir,
                        .BinaryPath = s.BinaryPath,
                        .InstalledAt = s.InstalledAt,
                        .SelectedAsset = Asset{.GOOS = a.GOOS,
                                               .GOARCH = a.GOARCH,
                                               .URL = a.URL,
                                               .SHA256 = a.SHA256,
                                               .Kind = a.Kind,
                                               .StripTopLevel = a.StripTopLevel,
                                               .InstallName = a.InstallName}};
}

// The error_code overloads keep a missing or unreadable path from throwing; it simply counts as no
// file. Links are followed, so a link to a file passes.
bool IsFile(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

}  // namespace

// Each record is converted to its stored twin first, because only the twins carry JSON tags. If
// marshalling fails the result is "{}", the text of an empty map.
std::string EncodeInstalls(const InstallMap& installs) {
  std::map<std::string, StoredInstall> stored;
  for (const auto& [lang, rec] : installs) stored[lang] = ToStored(rec);
  zarvo::base::Result<std::string> out = zarvo::transport::MarshalJSON(stored);
  return out ? *out : std::string("{}");
}

InstallMap DecodeInstalls(std::string_view json) {
  InstallMap out;
  std::map<std::string, StoredInstall> stored;
  // Parsing goes into `stored`, not `out`, so input that fails halfway yields no records rather
  // than some of them.
  if (json.empty() || !zarvo::transport::UnmarshalJSON(json, stored)) return out;
  for (const auto& [lang, rec] : stored) out[lang] = FromStored(rec);
  return out;
}

// Replaces all records at once and leaves the in-flight marks as they are.
void InstallBook::Load(InstallMap installs) {
  std::unique_lock lk(mu_);
  installs_ = std::move(installs);
}

// Hands out a copy, so the caller can encode or walk it without holding the lock; later Puts do
// not show in it.
InstallMap InstallBook::Snapshot() const {
  std::shared_lock lk(mu_);
  return installs_;
}

// Returns a copy rather than a pointer, since a Put from another thread may overwrite the record
// once the lock is released.
std::optional<ManagedInstall> InstallBook::Get(const std::string& language) const {
  std::shared_lock lk(mu_);
  auto it = installs_.find(language);
  if (it == installs_.end()) return std::nullopt;
  return it->second;
}

void InstallBook::Put(const std::string& language, ManagedInstall record) {
  std::unique_lock lk(mu_);
  installs_[language] = std::move(record);
}

// The test and the mark happen under one exclusive lock, so of two threads starting "go" together
// exactly one gets true. operator[] creates a missing mark as false, which is why a first call
// succeeds.
bool InstallBook::TryBegin(const std::string& language) {
  std::unique_lock lk(mu_);
  bool& flag = in_flight_[language];
  if (flag) return false;
  flag = true;
  return true;
}

// Has to follow each TryBegin that returned true, on failure paths too, or the language stays
// refused. Erasing a language without a mark does nothing.
void InstallBook::End(const std::string& language) {
  std::unique_lock lk(mu_);
  in_flight_.erase(language);
}

// Checks the record against the disk in two steps: first that the install is there at the recorded
// version, then that its server file still exists. A failed check only hides the record from this
// answer; it stays in the book.
std::optional<InstallState> ManagedStateFor(const InstallBook& book, const std::string& language,
                                            const std::string& root) {
  const std::optional<ManagedInstall> rec = book.Get(language);
  if (!rec) return std::nullopt;
  bool verified = false;
  // Only a record with no asset URL but with a binary path takes the other branch; everything else
  // is checked through the installer.
  if (!rec->SelectedAsset.URL.empty() || rec->BinaryPath.empty()) {
    // The manifest is rebuilt from the record, not taken from the pinned ones, so an older install
    // still verifies after a pin moves. InstallDir must keep the form used in manifests.cpp, such
    // as "clangd/22.1.6".
    const Manifest m{.Tool = rec->Tool,
                     .Version = rec->Version,
                     .Assets = {rec->SelectedAsset},
                     .InstallDir = rec->Tool + "/" + rec->Version};
    Result<std::optional<std::string>> v = installer::InstalledVersion(root, m);
    // The order matters: first the call succeeded, then it found a version, and only then may that
    // version be read and compared.
    verified = v && *v && **v == rec->Version;
  } else {
    verified = IsFile(rec->BinaryPath);  // a Go toolchain install
  }
  // A record whose server file has gone does not verify either: the
  // language would read installed while nothing can start.
  if (verified && !rec->SelectedAsset.URL.empty() && rec->SelectedAsset.Kind != installer::kKindRaw) {
    // Archive installs are searched by language inside the recorded folder, so a language without
    // candidates in ManagedArchiveEntryPath never verifies here. Raw downloads have no such layout
    // and are checked by their recorded path below.
    verified = !ManagedArchiveEntryPath(language, rec->Dir).empty();
  } else if (verified && !rec->BinaryPath.empty()) {
    std::error_code ec;
    verified = fs::exists(rec->BinaryPath, ec);
  }
  if (!verified) return std::nullopt;
  return InstallState{.Language = language,
                      .Installed = true,
                      .Version = rec->Version,
                      .BinaryPath = rec->BinaryPath,
                      .DownloadSource = std::string(kSourceManaged)};
}

InstallState InstallStateFor(const InstallBook& book, const SpecTable& specs, const std::string& language,
                             const std::string& root) {
  InstallState out;
  // The managed record is asked first because it needs only disk checks, whereas a probe may run
  // outside programs. A language with neither a spec nor a probe keeps the default state.
  if (std::optional<InstallState> managed = ManagedStateFor(book, language, root)) {
    out = *managed;
  } else if (auto it = specs.find(language); it != specs.end() && it->second.probe) {
    out = it->second.probe();
  }
  // Set last, since the probes leave Language empty and `out` may have been replaced as a whole.
  out.Language = language;
  return out;
}

}  // namespace quillnest::lspserver::managed
