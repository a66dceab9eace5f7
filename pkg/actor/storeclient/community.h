// Community plug-ins built from pinned sources: the source archive's
// address on the source host, the digest-checked fetch from the mirror or
// the source host, the safe unpacking into a temporary folder, and the
// app's manifest, sources and install package.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/base/error.h"

namespace quillnest::storeclient {

// The source host's archive endpoint.
inline constexpr std::string_view kDefaultSourceArchiveBase = "https://codeload.github.com";
inline constexpr std::string_view kSourceHost = "github.com";

// The archive of `commit` of the repository at `repo_url` (an https URL on
// the source host naming owner and repository), under `archive_base`.
zarvo::base::Result<std::string> SourceArchiveURL(std::string_view repo_url, std::string_view commit,
                                                  std::string_view archive_base = kDefaultSourceArchiveBase);
// The URL without scheme and host, for error texts.
std::string RedactPath(std::string_view url);

// GET of one source: the whole body of a 200 answer, or an error.
using FetchWhole = std::function<zarvo::base::Result<std::string>(const std::string& url)>;
// The first source whose body matches `digest`; an error lists every
// source tried and why it failed.
zarvo::base::Result<std::string> FetchVerifiedTarball(const FetchWhole& fetch, const std::vector<std::string>& sources,
                                                      std::string_view digest);

// The unpacked app in a temporary folder, removed when this goes.
class ExtractedApp {
 public:
  ExtractedApp(std::string dir, std::string root) : dir_(std::move(dir)), root_(std::move(root)) {}
  ~ExtractedApp();
  ExtractedApp(const ExtractedApp&) = delete;
  ExtractedApp& operator=(const ExtractedApp&) = delete;
  const std::string& Dir() const { return dir_; }
  const std::string& Root() const { return root_; }
  void SetRoot(std::string root) { root_ = std::move(root); }

 private:
  std::string dir_;
  std::string root_;
};

// Unpacks a gzip tar below the archive's top folder. Entries climbing out,
// absolute names, links and other special files, and hidden paths are
// skipped, not written; the app root is the folder holding
// "app.manifest.json" (the top or its one sub-folder that has one).
zarvo::base::Result<std::unique_ptr<ExtractedApp>> ExtractCommunityApp(std::string_view archive);

zarvo::base::Result<domain::AppManifest> ReadManifest(const std::string& app_root);

struct AppFiles {
  std::map<std::string, std::string> sources;  // relative "/" path -> text
  std::string descriptors;                     // "app.descriptors.json", empty when none
  // The texts of PACKAGE.sig and PACKAGE.pub at the app root, empty when
  // absent: the author's signature over the canonical hash of the app.
  std::string signature;
  std::string public_key;
};
zarvo::base::Result<AppFiles> CollectAppFiles(const std::string& app_root);

// The ABI a community build carries: isolated in a child process and
// labelled as community code, with no signer, since nobody signed it.
domain::PluginAbi CommunityAbi();

// The unsigned install package of a native community build.
zarvo::base::Result<std::string> AssembleInstallZip(const domain::AppManifest& manifest, const AppFiles& files,
                                                    std::string_view artifact);

// The module a registration starts from: "main.gen.go", "main.go" or
// "main.zarvo" when collected, else empty.
std::string EntryModuleFor(const AppFiles& files);

}  // namespace quillnest::storeclient
