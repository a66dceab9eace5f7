// The scaffolding of new app projects and the git initialisation of new
// projects. libgit2 stays inside this file.
#include "pkg/actor/workspace/scaffold/app_scaffold.h"

#include <git2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/domain/gen/app.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Fills a new app project's folder with its starting files and can create a git repository.
// ScaffoldApp checks the kind and that the folder is empty, then hands over to one of two writers.
// The "dev-app" path expands the built-in templates to disk, asks the given Codegen for an SDK
// folder and passes that folder to its Generate. The "zarvoapp" path writes three small files and
// needs no generator. Both writers keep a list of the files written so far, so that a failed write
// can take the earlier ones back. InitGitRepository stands apart and shares no state with the
// scaffolding.
constexpr std::string_view kKindDevApp = "dev-app";
constexpr std::string_view kKindZarvoApp = "zarvoapp";
constexpr std::string_view kTemplateSuffix = ".tmpl";
constexpr std::string_view kVendorSDKPrefix = "vendor-sdk/";

// The native plug-in project's templates; "{{.Name}}" and "{{.AppID}}" are
// the placeholders.
constexpr std::array<ScaffoldTemplate, 3> kNativeTemplates{{
    {"README.md.tmpl",
     R"(# {{.Name}}

A native plug-in project. It is built in three layers:

1. **Definition** - `app.appdef` is the single source of truth: the app's
   records, callables and entry points.
2. **Generated files** - `main.gen.go`, `main_run.gen.go`, `server.gen.go`,
   `schemas_gen.go`, `app.manifest.json`, `app.descriptors.json`,
   `client.gen.ts` (and `hostproto.gen.go`, `bundle_calls.gen.go` when the
   app uses host calls or bundles) are rewritten on every generation.
   `handlers.go` is created with compiling stubs and afterwards only gains
   stubs for new callables: it is yours to edit.
3. **Implementation** - your code in `handlers.go`.

## Build

    GOWORK=off go build -buildmode=c-shared -o app-{{.Name}}.so .

## Files

- `app.appdef` - the app definition
- `go.mod` - the module file
- `handlers.go` - your handlers
- `vendor-sdk/` - the plug-in SDK's copy this project builds against

## Workflow

1. Edit `app.appdef`.
2. Run the generator (or `appmanager.dev_generate`).
3. Fill in the stubs in `handlers.go`.
4. Build.

## Using host capabilities

Declare the host calls you use in the app's `permissions` and generate
again: `hostproto.gen.go` then holds a typed caller for each of them.
)"},
    {"app.appdef.tmpl",
     R"(// {{.Name}}: the app definition, the single source of truth of this
// plug-in. Generate again after every change (appmanager.dev_generate).
app {{.Name}} {
  id: "{{.AppID}}"
  name: "{{.Name}}"
  version: "0.1.0"
  namespace: "{{.Name}}"

  struct PingRequest {
    message: string
  }

  struct PingResponse {
    pong: string
  }

  callable ping {
    request: PingRequest
    response: PingResponse
    effect: read
    toolName: "{{.Name}}-ping"
  }

  entrypoint view main {
    title: "{{.Name}} App"
    route: /
  }
}
)"},
    {"go.mod.tmpl",
     R"(module {{.Name}}

go 1.19

require github.com/quillnest/quillnest-plugin-sdk v0.0.0

replace github.com/quillnest/quillnest-plugin-sdk => ./vendor-sdk
)"},
}};

class NoSDKCodegen final : public Codegen {
 public:
  zb::Result<std::string> EnsureDevSDKWorkspace(const std::string&) const override {
    return zb::Fail(std::string(kErrNoPluginSDK));
  }
  zb::Result<std::vector<std::string>> Generate(const std::string& app_dir, const std::string&) const override {
    return zb::Fail(fmt::format("codegen: no .appdef found in {}; pass Template to scaffold", app_dir));
  }
};

// `from` must not be empty: find would match at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
  // again: replacing "a" by "aa" in "ba" gives "baa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

zb::Status WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return zb::Fail(
        fmt::format("open {}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the stream's buffer, so a full disk may show only here; the state is therefore
  // tested after the close, not after the write.
  out.close();
  if (!out) return zb::Fail(fmt::format("write {}: short write", path.string()));
  std::error_code ec;
  // Sets the mode explicitly, whatever the process umask left. The result is ignored: a file
  // system without such modes does not fail the scaffold.
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace, ec);
  return {};
}

// Best effort: errors are dropped so that the caller can report the failure that led here. Entries
// are paths relative to `dir`; folders created for them stay.
void RemoveAll(const fs::path& dir, const std::vector<std::string>& written) {
  for (const std::string& rel : written) {
    std::error_code ec;
    fs::remove(dir / rel, ec);
  }
}

zb::Status ScaffoldPlugin(const fs::path& dir, std::string_view name, const Codegen& codegen) {
  const std::string app_id = "app." + std::string(name);
  std::vector<std::string> written;
  for (const ScaffoldTemplate& t : NativeTemplates()) {
    std::string rel(t.path);
    if (rel.starts_with(kVendorSDKPrefix)) continue;
    std::string content(t.text);
    if (rel.ends_with(kTemplateSuffix)) {
      // For the name "demo", the id line of app.appdef becomes "app.demo" and its tool name
      // "demo-ping".
      content = ReplaceAll(ReplaceAll(std::move(content), "{{.Name}}", name), "{{.AppID}}", app_id);
      // Drops the five characters of the suffix: "go.mod.tmpl" becomes "go.mod". A template
      // without the suffix is written verbatim under its own path.
      rel.resize(rel.size() - kTemplateSuffix.size());
    }
    const fs::path target = dir / rel;
    std::error_code ec;
    // An existing folder is no error here, which is the usual case, since "README.md" has `dir`
    // itself as parent.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      RemoveAll(dir, written);
      return zb::Fail(fmt::format("scaffold: mkdir {}: {}", fs::path(rel).parent_path().string(), ec.message()));
    }
    if (zb::Status st = WriteFile(target, content); !st) {
      RemoveAll(dir, written);
      return zb::Fail(zb::Wrapf(st.error(), "scaffold: write {}: {}", rel, st.error()));
    }
    written.push_back(rel);
  }
  // Comes after the loop because the generator works from the app.appdef on disk, and before
  // Generate because that needs the SDK path.
  zb::Result<std::string> sdk = codegen.EnsureDevSDKWorkspace(dir.string());
  if (!sdk) return zb::Fail(zb::Wrapf(sdk.error(), "scaffold: resolve plugin SDK: {}", sdk.error()));
  zb::Result<std::vector<std::string>> generated = codegen.Generate(dir.string(), *sdk);
  if (!generated) {
    RemoveAll(dir, written);
    return zb::Fail(zb::Wrapf(generated.error(), "scaffold: codegen generate: {}", generated.error()));
  }
  return {};
}

zb::Status ScaffoldZarvoApp(const fs::path& dir, std::string_view name) {
  domain::AppManifest m;
  m.ID = "app." + std::string(name);
  m.Name = std::string(name);
  m.Version = "0.1.0";
  m.Runtime = "zarvo";
  m.ProtocolVersion = 1;
  // The namespace is the full id, "app.demo" for "demo", whereas the native template uses the bare
  // name.
  m.Namespace = m.ID;
  zb::Result<std::string> manifest =
      zarvo::transport::MarshalJSON(m, zarvo::transport::JSONWriteOptions{.indent = true, .trailing_newline = true});
  // Encoded before the first write, so a failure here leaves the folder untouched and needs no
  // cleanup.
  if (!manifest) return zb::Fail(zb::Wrapf(manifest.error(), "write app.manifest.json: {}", manifest.error()));
  const std::array<std::pair<std::string_view, std::string>, 3> files{{
      {"app.manifest.json", *manifest},
      {"main.zarvo", "// App entry module\nexport fun ping(): string = \"pong\"\n"},
      {"README.md", fmt::format("# {}\n\nAppKind: zarvoapp\n", name)},
  }};
  std::vector<std::string> written;
  for (const auto& [file, content] : files) {
    if (zb::Status st = WriteFile(dir / file, content); !st) {
      RemoveAll(dir, written);
      return zb::Fail(zb::Wrapf(st.error(), "write {}: {}", file, st.error()));
    }
    written.emplace_back(file);
  }
  return {};
}

}  // namespace

// The instance is built on first use, thread-safely, and lives until the program ends, so callers
// may keep the reference.
const Codegen& DefaultCodegen() {
  static const NoSDKCodegen codegen;
  return codegen;
}

std::span<const ScaffoldTemplate> NativeTemplates() { return kNativeTemplates; }

zb::Status ScaffoldApp(const std::string& dir, std::string_view name, std::string_view kind, const Codegen& codegen) {
  // Tested before any disk access; past this point the kind is one of the two, which lets the last
  // line take "zarvoapp" for granted.
  if (kind != kKindDevApp && kind != kKindZarvoApp)
    return zb::Fail(fmt::format("unsupported app kind {}", zb::Quote(kind)));
  std::error_code ec;
  // The error-code forms keep the iteration from throwing. A missing or unreadable folder ends the
  // loop at once with `ec` set, and the test behind the loop tells that from an empty folder.
  // ".git" is allowed so that the repository may be created first; a ".gitignore" already counts
  // as content.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") return zb::Fail(fmt::format("app directory {} is not empty", zb::Quote(dir)));
  }
  if (ec) return zb::Fail(fmt::format("open {}: {}", dir, ec.message()));
  if (kind == kKindDevApp) return ScaffoldPlugin(dir, name, codegen);
  return ScaffoldZarvoApp(dir, name);
}

zb::Status InitGitRepository(const std::string& dir) {
  static std::once_flag once;
  // libgit2 must be initialised before its other calls; once per process is enough, also with
  // concurrent callers.
  std::call_once(once, [] { git_libgit2_init(); });
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  // MKPATH creates missing folders on the way to `dir`; NO_REINIT turns an existing repository
  // into an error instead of reinitialising it.
  opts.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
  // The library's own first branch, whatever the user's git settings say.
  opts.initial_head = "master";
  git_repository* repo = nullptr;
  if (git_repository_init_ext(&repo, dir.c_str(), &opts) != 0) {
    // Read straight after the failure, since a later libgit2 call on this thread may replace it.
    // It can be null, hence the fixed text.
    const git_error* e = git_error_last();
    return zb::Fail(e && e->message ? std::string(e->message) : std::string("git init failed"));
  }
  // Releases the in-memory handle; the repository on disk stays.
  git_repository_free(repo);
  return {};
}

}  // namespace quillnest::workspace
