// The pinned manifests and their digests.
#include "pkg/actor/lspserver/managed/manifests.h"

#include <string_view>

namespace quillnest::lspserver::managed {

namespace {

// The registry's path of a package's tarball: name, "/-/", file.
Manifest NPM(const Sources& s, std::string_view package, std::string_view version, std::string_view sha256) {
  const std::string file = std::string(package) + "-" + std::string(version) + ".tgz";
  // The trailing slashes come off a copy, so a registry set with or without them leads to the same
  // URL. The empty test must come first, because back() on an empty string is undefined.
  std::string base = s.npm_registry;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // One tarball serves every platform, hence the "*" pair. An npm tarball wraps its files in one
  // top folder; stripping it puts "lib/cli.mjs" and the like directly under the install folder,
  // where ManagedArchiveEntryPath looks for them.
  return Manifest{.Tool = std::string(package),
                  .Version = std::string(version),
                  .Assets = {Asset{.GOOS = "*",
                                   .GOARCH = "*",
                                   .URL = base + "/" + std::string(package) + "/-/" + file,
                                   .SHA256 = std::string(sha256),
                                   .Kind = std::string(installer::kKindTarGz),
                                   .StripTopLevel = true,
                                   .InstallName = ""}},
                  .InstallDir = std::string(package) + "/" + std::string(version)};
}

std::string Trimmed(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// Version and digest describe one tarball and have to change together; a new version with the old
// digest would not match its download.
Manifest PyrightManifest(const Sources& s) {
  return NPM(s, "pyright", "1.1.413", "7322a75188e788f9fe7cbb71891af435a713bf8985141dc0d28e8ca243977bee");
}
// The css, html and json specs all use this one package and differ only in the entry script they
// run.
Manifest WebManifest(const Sources& s) {
  return NPM(s, "vscode-langservers-extracted", "4.10.0",
             "d6e2d090d09c4b91daa74e9e7462a3d3f244efb96aa5111004cfffa49d6dc9ef");
}
Manifest BashManifest(const Sources& s) {
  return NPM(s, "bash-language-server", "5.6.0", "56d22481ffd0eed3edd23d1130554da31dc186d935202f08cf7ce3894fe801be");
}
Manifest TSServerManifest(const Sources& s) {
  return NPM(s, "typescript-language-server", "6.0.0",
             "6e23b48efc76af4e70928cdfe62ea6e6cfef67ab4c1e7579c4e82dd284fbdfd2");
}
// Not a language's main tool: the typescript and javascript specs list it as the companion of
// TSServerManifest.
Manifest TypescriptPackageManifest(const Sources& s) {
  return NPM(s, "typescript", "6.0.3", "33cd0ee1beaa8c9e9d15a9da836c62ddea4c34a42d7c2d349dbc80d94165d22a");
}

Manifest RustAnalyzerManifest(const Sources& s) {
  // The version is part of both the download URL and InstallDir, so a changed value also installs
  // into a new folder beside the old one.
  constexpr std::string_view kVersion = "2026-08-17.4";
  const std::string base = Trimmed(s.rust_analyzer_releases) + "/" + std::string(kVersion) + "/";
  // These downloads are a single compressed file rather than an archive with a folder tree, so
  // InstallName supplies the file's name. It has to stay equal to the "rust-analyzer" candidate in
  // ManagedArchiveEntryPath, or a finished install would not be found.
  auto gz = [&](std::string goos, std::string goarch, std::string_view file) {
    return Asset{.GOOS = std::move(goos),
                 .GOARCH = std::move(goarch),
                 .URL = base + std::string(file),
                 .SHA256 = "",  // not pinned yet
                 .Kind = std::string(installer::kKindGzip),
                 .StripTopLevel = false,
                 .InstallName = "rust-analyzer"};
  };
  Manifest m{.Tool = "rust-analyzer",
             .Version = std::string(kVersion),
             .Assets = {gz("linux", "amd64", "rust-analyzer-x86_64-unknown-linux-gnu.gz"),
                        gz("linux", "arm64", "rust-analyzer-aarch64-unknown-linux-gnu.gz"),
                        gz("darwin", "amd64", "rust-analyzer-x86_64-apple-darwin.gz"),
                        gz("darwin", "arm64", "rust-analyzer-aarch64-apple-darwin.gz"),
                        Asset{.GOOS = "windows",
                              .GOARCH = "amd64",
                              .URL = base + "rust-analyzer-x86_64-pc-windows-msvc.zip",
                              .SHA256 = "",
                              .Kind = std::string(installer::kKindZip),
                              .StripTopLevel = false,
                              .InstallName = ""}},
             .InstallDir = "rust-analyzer/" + std::string(kVersion)};
  return m;
}

Manifest ClangdManifest(const Sources& s) {
  constexpr std::string_view kVersion = "22.1.6";
  const std::string base = Trimmed(s.clangd_releases) + "/" + std::string(kVersion) + "/";
  // `word` is the platform's name in the release file, which can differ from GOOS: darwin uses
  // "mac", giving "clangd-mac-22.1.6.zip". The top folder is stripped so that the program lies at
  // "bin/clangd" whatever the version.
  auto zip = [&](std::string goos, std::string goarch, std::string_view word) {
    return Asset{.GOOS = std::move(goos),
                 .GOARCH = std::move(goarch),
                 .URL = base + "clangd-" + std::string(word) + "-" + std::string(kVersion) + ".zip",
                 .SHA256 = "",  // not pinned yet
                 .Kind = std::string(installer::kKindZip),
                 .StripTopLevel = true,
                 .InstallName = ""};
  };
  // The mac archive is listed once for every darwin architecture, while linux and windows are
  // listed for amd64 alone.
  return Manifest{
      .Tool = "clangd",
      .Version = std::string(kVersion),
      .Assets = {zip("linux", "amd64", "linux"), zip("darwin", "*", "mac"), zip("windows", "amd64", "windows")},
      .InstallDir = "clangd/" + std::string(kVersion)};
}

}  // namespace quillnest::lspserver::managed
