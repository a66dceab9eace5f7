// The default spec table and the probes over server discovery.
#include "pkg/actor/lspserver/managed/specs.h"

#include <filesystem>

#include "pkg/actor/lspserver/discovery/discovery.h"
#include "pkg/actor/lspserver/installer/unpack.h"

namespace quillnest::lspserver::managed {

namespace fs = std::filesystem;
namespace d = discovery;

namespace {

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Language stays empty for InstallStateFor to fill in, and so does Version, because a probe finds
// a path without learning which version lies there.
InstallState Found(std::string path, std::string_view source) {
  return InstallState{.Language = "",
                      .Installed = true,
                      .Version = "",
                      .BinaryPath = std::move(path),
                      .DownloadSource = std::string(source)};
}
InstallState Missing() { return InstallState{}; }

// Probes look in the default managed root only, never an override.
InstallState ProbeGo() {
  // gopls comes from the Go toolchain and not from a managed download, so a hit is reported with
  // the path source.
  if (Result<std::string> p = d::FindGoplsInstall()) return Found(*p, kSourcePath);
  return Missing();
}
InstallState ProbeTS() {
  // The managed copy is looked up first and wins over one found elsewhere. A managed hit reports
  // the script file, the other one the folder that FindTSInstall returned.
  if (std::string m = d::FindManagedTSServerDir(d::DefaultLSPRoot()); !m.empty()) {
    return Found((fs::path(m) / "lib" / "cli.mjs").string(), kSourceManaged);
  }
  if (Result<d::NodeScript> p = d::FindTSInstall("", "", "", "")) return Found(p->dir, kSourcePath);
  return Missing();
}
InstallState ProbePY() {
  if (std::string m = d::FindManagedPyrightDir(d::DefaultLSPRoot()); !m.empty()) return Found(m, kSourceManaged);
  if (Result<d::NodeScript> p = d::FindPYInstall("", "", "")) return Found(p->dir, kSourcePath);
  return Missing();
}
InstallState ProbeRS() {
  // A managed rust-analyzer wins over one on PATH, the opposite of ProbeCPP.
  if (std::string m = d::FindManagedRustAnalyzer(d::DefaultLSPRoot()); !m.empty()) return Found(m, kSourceManaged);
  if (std::string p = d::LookPath("rust-analyzer"); !p.empty()) return Found(p, kSourcePath);
  return Missing();
}
InstallState ProbeCPP() {
  // PATH comes first here: a clangd the machine already has is preferred, and the managed one is
  // only the fallback.
  if (std::string p = d::LookPath("clangd"); !p.empty()) return Found(p, kSourcePath);
  if (std::string m = d::FindManagedClangd(d::DefaultLSPRoot()); !m.empty()) return Found(m, kSourceManaged);
  return Missing();
}
// Shared by the servers whose entry script is a relative path inside an npm package. `find` is
// called only when no managed copy exists, which avoids the slower search in the common managed
// case.
InstallState ProbeNPM(std::string_view package, std::string_view entry,
                      const std::function<Result<d::NodeScript>()>& find) {
  // This is the folder above the version folders, such as "<root>/bash-language-server", matching
  // the "<package>/<version>" InstallDir that NPM builds.
  const std::string dir = (fs::path(d::DefaultLSPRoot()) / package).string();
  if (std::string m = d::FindManagedNPMDir(dir, entry); !m.empty()) {
    return Found((fs::path(m) / entry).string(), kSourceManaged);
  }
  if (Result<d::NodeScript> p = find()) return Found((fs::path(p->dir) / entry).string(), kSourcePath);
  return Missing();
}
InstallState ProbeWEB(std::string_view entry) {
  return ProbeNPM("vscode-langservers-extracted", entry, [entry] { return d::FindWEBInstall("", "", entry, ""); });
}
InstallState ProbeBash() {
  return ProbeNPM("bash-language-server", "out/cli.js", [] { return d::FindBashInstall("", "", ""); });
}

// Wraps a manifest builder as a ManifestFn. The Sources are captured by copy, so the function may
// outlive the caller's object; a later change of settings therefore needs a new table.
ManifestFn Pinned(Manifest (*make)(const Sources&), const Sources& s) {
  return [make, s]() -> Result<Manifest> { return make(s); };
}

}  // namespace

SpecTable DefaultLanguageSpecs(const Sources& s) {
  SpecTable t;
  // The only spec with a go_install and no manifest; the rest are the other way round.
  t["go"] = LanguageSpec{
      .probe = ProbeGo,
      .manifest = nullptr,
      .deps = {},
      .go_install = GoInstallSpec{
          .Tool = "gopls", .Module = std::string(d::kGoplsModule), .Version = std::string(d::kGoplsVersion)}};
  // Both languages share one server. It needs the typescript package to work with, so that package
  // is listed as a companion to be installed along with it.
  for (const char* ts : {"typescript", "javascript"}) {
    t[ts] = LanguageSpec{.probe = ProbeTS,
                         .manifest = Pinned(TSServerManifest, s),
                         .deps = {Pinned(TypescriptPackageManifest, s)},
                         .go_install = std::nullopt};
  }
  t["python"] =
      LanguageSpec{.probe = ProbePY, .manifest = Pinned(PyrightManifest, s), .deps = {}, .go_install = std::nullopt};
  t["rust"] = LanguageSpec{
      .probe = ProbeRS, .manifest = Pinned(RustAnalyzerManifest, s), .deps = {}, .go_install = std::nullopt};
  t["cpp"] =
      LanguageSpec{.probe = ProbeCPP, .manifest = Pinned(ClangdManifest, s), .deps = {}, .go_install = std::nullopt};
  // One package holds all three servers; the entry path decides which of them a probe looks for.
  const std::pair<const char*, std::string_view> web[] = {
      {"css", d::kCSSEntry}, {"html", d::kHTMLEntry}, {"json", d::kJSONEntry}};
  for (const auto& [lang, entry] : web) {
    // The lambda takes its own copy of the view. A reference to `entry` would dangle, because the
    // `web` array ends with this function while the probe lives on in the table.
    t[lang] = LanguageSpec{.probe = [e = entry] { return ProbeWEB(e); },
                           .manifest = Pinned(WebManifest, s),
                           .deps = {},
                           .go_install = std::nullopt};
  }
  t["bash"] =
      LanguageSpec{.probe = ProbeBash, .manifest = Pinned(BashManifest, s), .deps = {}, .go_install = std::nullopt};
  return t;
}

std::string ManagedBinaryPath(const Manifest&, const Asset& selected, const std::string& dir) {
  // An archive has no single file that the URL could name; its server is found by
  // ManagedArchiveEntryPath instead.
  if (selected.Kind != installer::kKindRaw) return {};
  const std::string name = installer::RawDestName(selected.URL);
  // These names do not point at a file in the folder: "." would give the folder itself, and
  // joining "/" would discard `dir` and leave the root.
  if (name.empty() || name == "." || name == "/") return {};
  return (fs::path(dir) / name).string();
}

// Looks up fixed relative paths per language, which hold only because the manifests strip an
// archive's top folder. "go" and unknown languages have no candidates and give an empty string. A
// language added to the table with an archive download needs a branch here as well.
std::string ManagedArchiveEntryPath(std::string_view language, const std::string& dir) {
  std::vector<std::string_view> candidates;
  bool folder_result = false;
  if (language == "cpp") {
    // Tried in this order, so the "bin" layout wins when both files exist.
    candidates = {"bin/clangd", "clangd"};
  } else if (language == "rust") {
    candidates = {"rust-analyzer"};
  } else if (language == "bash") {
    candidates = {"out/cli.js"};
  } else if (language == "python") {
    candidates = {"langserver.index.js"};
    // For python the script only proves that the package is complete enough to use; the folder is
    // what gets reported.
    folder_result = true;
  } else if (language == "typescript" || language == "javascript") {
    candidates = {"lib/cli.mjs"};
  } else if (language == "css") {
    candidates = {d::kCSSEntry};
  } else if (language == "html") {
    candidates = {d::kHTMLEntry};
  } else if (language == "json") {
    candidates = {d::kJSONEntry};
  }
  for (std::string_view c : candidates) {
    const fs::path p = fs::path(dir) / c;
    // With dir "/r/pyright/1.1.413" python yields that same folder, while bash with
    // "/r/bash-language-server/5.6.0" yields "/r/bash-language-server/5.6.0/out/cli.js".
    if (IsFile(p)) return folder_result ? dir : p.string();
  }
  return {};
}

}  // namespace quillnest::lspserver::managed
