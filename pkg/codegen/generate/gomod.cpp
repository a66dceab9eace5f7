// The module file's line edits and the tidy step.
#include "pkg/codegen/generate/gomod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/internal/lines.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "pkg/codegen/vendor/vendor.h"
#include "pkg/util/command.h"
#include "pkg/util/secret_env.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::codegen::generate {

namespace zb = zarvo::base;
namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
using internal::TrimSpace;

namespace {

// Brings an app's go.mod in line with the SDK it builds against and then lets the Go tool tidy it.
// EnsureGoMod drives the work: it refuses a link, makes sure the vendored SDK is there, settles
// the go version and the relative paths, and writes the file if its text changed. The edits are
// made by EnsureGoModContent on a list of lines, which the helpers change in place while reporting
// whether they did. Nothing is parsed as a full module file, so lines that no edit recognises stay
// as they were.
constexpr auto kTidyTimeout = std::chrono::seconds(30);

// Follows links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "go <version>" without a comment: the version, or nothing.
bool GoLineVersion(std::string_view line, std::string& version) {
  std::string_view t = TrimSpace(line);
  // The space after "go" is part of the match: "go 1.19" gives "1.19", while a "toolchain go1.21"
  // line is passed over.
  if (!t.starts_with("go ") || line.find("//") != std::string_view::npos) return false;
  version = std::string(TrimSpace(t.substr(3)));
  return true;
}

// `word` alone or followed by a space and more.
bool WordOrPrefix(std::string_view t, std::string_view word) {
  // Asking for a space after the word keeps a module path from matching a longer path that merely
  // begins with it.
  return t == word || (t.starts_with(word) && t.size() > word.size() && t[word.size()] == ' ');
}

// Covers a replace line, a single-line require and the bare path as it stands inside a
// parenthesised block.
bool NamesZarvo(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  return WordOrPrefix(t, fmt::format("replace {}", kZarvoModulePath)) ||
         WordOrPrefix(t, fmt::format("require {}", kZarvoModulePath)) || WordOrPrefix(t, kZarvoModulePath);
}

// Tries the PATH entries in order and returns the first regular file that may be executed. The
// result is empty when PATH is unset or nothing fits.
std::string LookPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current folder, as it does in the shell.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // Checked after the candidate, so the last entry, which has no colon behind it, is still
    // tried.
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

zb::Error RefuseLink(const std::string& path) {
  return zb::Error(fmt::format("refusing to write through symbolic link {}", path));
}

}  // namespace

// Compares part by part as numbers, so "1.9" comes before "1.21", which a text comparison would
// get wrong. Missing parts count as 0, which makes "1.21" equal to "1.21.0", and so does a part
// that is not wholly a number.
int CompareGoVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = v.find('.', start);
      const std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      long n = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      if (ec != std::errc() || ptr != p.data() + p.size()) n = 0;
      out.push_back(n);
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  const auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Go takes a replace target for a local folder only if it starts with "./" or "../" or is
// absolute, hence the prefix added at the end. From /p/app, the target /p/app/vendor-sdk becomes
// "./vendor-sdk" and /p/zarvo becomes "../zarvo". The paths are compared as text, without
// resolving links.
std::string PortableRelPath(const std::string& from, const std::string& target) {
  std::error_code ec1, ec2;
  const fs::path f = fs::absolute(from, ec1).lexically_normal();
  const fs::path t = fs::absolute(target, ec2).lexically_normal();
  fs::path rel = (ec1 || ec2) ? fs::path() : t.lexically_relative(f);
  // Without a relative path the absolute target is used, or the target as given if it could not be
  // made absolute.
  if (rel.empty()) return (ec2 ? fs::path(target) : t).generic_string();
  std::string s = rel.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // A bare "." lacks the slash that the prefix rule asks for.
  if (s == ".") return "./";
  if (!s.starts_with("./") && !s.starts_with("../") && !s.starts_with("/")) s = "./" + s;
  return s;
}

// The first line that qualifies decides. A file without one is an error, so callers never get an
// empty version by default.
zb::Result<std::string> ReadGoDirective(const std::string& go_mod_path) {
  auto text = internal::ReadFile(go_mod_path);
  if (!text) return zb::Fail(zb::Wrapf(text.error(), "read go.mod: {}", text.error().Text()));
  for (const std::string& line : internal::SplitLines(*text)) {
    std::string v;
    if (GoLineVersion(line, v)) return v;
  }
  return zb::Fail(fmt::format("no go directive found in {}", go_mod_path));
}

zb::Result<std::string> ReadSDKGoVersion(const std::string& sdk_dir) {
  return ReadGoDirective((fs::path(sdk_dir) / "go.mod").string());
}

// Looks first at the SDK's own replace line, then for a zarvo folder beside the repository that
// holds the SDK. EnsureGoMod reads a failure as "not in use" and goes on.
zb::Result<std::string> ResolveZarvoPath(const std::string& sdk_dir) {
  const zb::Error none("script library module not referenced by the SDK");
  auto text = internal::ReadFile((fs::path(sdk_dir) / "go.mod").string());
  if (!text) return zb::Fail(none);
  const auto lines = internal::SplitLines(*text);
  // Without a mention in the SDK's go.mod the search is not made at all, so an unrelated zarvo
  // folder nearby is not picked up.
  bool mentioned = false;
  for (const std::string& l : lines) mentioned = mentioned || NamesZarvo(l);
  if (!mentioned) return zb::Fail(none);
  vendor::ReplaceLine found;
  if (vendor::FindReplaceDirective(*text, kZarvoModulePath, found)) {
    std::error_code ec;
    // A relative target is read from the SDK's folder, while an absolute one replaces that folder
    // in the join. A target without a go.mod is not used, and the search below gets its turn.
    const fs::path dir = fs::absolute(fs::path(sdk_dir) / found.target, ec).lexically_normal();
    if (!ec && Exists((dir / "go.mod").string())) return dir.string();
  }
  std::error_code ec;
  fs::path d = fs::absolute(sdk_dir, ec).lexically_normal();
  // Climbs until a folder holds a .git directory, and that folder decides. For an SDK in
  // /w/repo/sdk with /w/repo/.git, the place looked at is /w/zarvo.
  while (true) {
    if (IsDir((d / ".git").string())) {
      const fs::path sibling = d.parent_path() / "zarvo";
      if (Exists((sibling / "go.mod").string())) return sibling.string();
      return zb::Fail(none);
    }
    const fs::path parent = d.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent == d || parent.empty()) return zb::Fail(none);
    d = parent;
  }
}

// Only the first replace line for the module is considered, and one is appended behind a blank
// line if there is none. The result tells whether the lines changed.
bool EnsureReplaceDirective(std::vector<std::string>& lines, std::string_view module, std::string_view rel) {
  const std::string head = fmt::format("replace {} =>", module);
  const std::string want = fmt::format("replace {} => {}", module, rel);
  for (std::string& line : lines) {
    const std::string_view t = TrimSpace(line);
    if (!t.starts_with(head)) continue;
    const std::string_view target = TrimSpace(t.substr(head.size()));
    // A line that points at the vendored folder is kept whatever path is asked for, so a vendored
    // project is not turned back to an outside SDK.
    if (target == vendor::kVendorTarget || target == TrimSpace(rel)) return false;
    line = want;
    return true;
  }
  lines.emplace_back();
  lines.push_back(want);
  return true;
}

bool RemoveStaleZarvoLines(std::vector<std::string>& lines) {
  const std::size_t before = lines.size();
  std::erase_if(lines, [](const std::string& l) { return NamesZarvo(l); });
  return lines.size() != before;
}

// Works on text and writes nothing; the caller stores the result when `changed` is set. A missing
// file gives a complete new one, any other read failure is passed on, and an existing file gets
// only the edits it needs. An empty zarvo_rel means that the library is not in use.
zb::Result<GoModContent> EnsureGoModContent(const std::string& go_mod_path, const std::string& module_name,
                                            const std::string& go_version, const std::string& sdk_rel,
                                            const std::string& zarvo_rel) {
  const std::string module_line = "module " + module_name;
  const std::string go_line = "go " + go_version;
  const std::string require_line = fmt::format("require {} v0.0.0", sdk::kSDKModulePath);
  auto text = internal::ReadFile(go_mod_path);
  if (!text) {
    if (!internal::NotFound(text.error())) {
      return zb::Fail(zb::Wrapf(text.error(), "read go.mod: {}", text.error().Text()));
    }
    std::vector<std::string> lines = {
        module_line, "", go_line, "", require_line, "", fmt::format("replace {} => {}", sdk::kSDKModulePath, sdk_rel)};
    if (!zarvo_rel.empty()) lines.push_back(fmt::format("replace {} => {}", kZarvoModulePath, zarvo_rel));
    return GoModContent{internal::JoinLines(lines), true};
  }

  std::vector<std::string> lines = internal::SplitLines(*text);
  bool changed = false;

  // The module line.
  std::size_t module_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (t == "module" || t.starts_with("module ")) {
      module_at = i;
      break;
    }
  }
  bool module_put_in_front = false;
  if (module_at < lines.size()) {
    // Six is the length of "module", so a bare "module" line leaves an empty name.
    const std::string_view name = TrimSpace(TrimSpace(lines[module_at]).substr(6));
    // A name chosen by hand stays. Only an empty one, or the template's id in an app that now has
    // another id, is replaced.
    if (name.empty() || (name == kTemplateAppID && module_name != kTemplateAppID)) {
      lines[module_at] = module_line;
      changed = true;
    }
  } else {
    // The module line goes in front and a blank line must follow it; an empty first line already
    // serves for that.
    const bool first_empty = !lines.empty() && lines.front().empty();
    if (!first_empty) lines.insert(lines.begin(), "");
    lines.insert(lines.begin(), module_line);
    module_at = 0;
    module_put_in_front = true;
    changed = true;
  }

  // The go line: raised, never lowered; added when there is none.
  bool found_go = false;
  for (std::string& line : lines) {
    std::string v;
    if (!GoLineVersion(line, v)) continue;
    found_go = true;
    // With "go 1.19" in the file and 1.21 asked for, the line is replaced; with 1.22 in the file
    // it stays.
    if (CompareGoVersion(v, go_version) < 0) {
      line = go_line;
      changed = true;
    }
    break;
  }
  if (!found_go) {
    if (module_put_in_front || module_at + 1 == lines.size()) {
      lines.insert(lines.begin() + 1, {"", go_line});
    } else if (!lines[module_at + 1].empty()) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(module_at) + 1, {"", go_line});
    } else {
      // The blank line after the module line is reused as the separator, so the go line goes right
      // behind it.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(module_at) + 2, go_line);
    }
    changed = true;
  }

  // The SDK requirement: only a single-line one counts.
  if (text->find(fmt::format("require {}", sdk::kSDKModulePath)) == std::string::npos) {
    lines.push_back(require_line);
    changed = true;
  }
  // The call stands left of the || so that it runs even when `changed` is already true; the other
  // way round the edit would be skipped.
  changed = EnsureReplaceDirective(lines, sdk::kSDKModulePath, sdk_rel) || changed;
  if (!zarvo_rel.empty()) {
    changed = EnsureReplaceDirective(lines, kZarvoModulePath, zarvo_rel) || changed;
  } else {
    // No folder was found for the library, so lines that name it are taken out instead of being
    // left to point at an old place.
    changed = RemoveStaleZarvoLines(lines) || changed;
  }
  return GoModContent{internal::JoinLines(lines), changed};
}

// Best effort: a missing toolchain, a failed start and a failed tidy are all passed over in
// silence, and the generation still succeeds with the go.mod already written.
void RunGoModTidy(const std::string& project_dir) {
  const std::string go = LookPath("go");
  if (go.empty()) return;
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), kTidyTimeout);
  std::unique_ptr<util::ProcessCommand> cmd = util::CommandContext(ctx, go, {"mod", "tidy"});
  cmd->dir = project_dir;
  std::vector<std::string> env = util::ChildEnvironment();
  // Keeps a go.work file in a parent folder from having a say in the result.
  env.emplace_back("GOWORK=off");
  cmd->env = std::move(env);
  if (cmd->Start()) {
    const wc::BlockingScope blocking;
    (void)cmd->Wait();
  }
  cancel();
}

zb::Status EnsureGoMod(const std::string& project_dir, const std::string& module_name, const std::string& sdk_dir,
                       bool tidy) {
  const std::string path = (fs::path(project_dir) / "go.mod").string();
  // Checked before the SDK is touched or go.mod is read, so a refusal here leaves both alone.
  if (internal::IsSymlink(path)) return zb::Fail(RefuseLink(path));
  // Has to precede the version lookup, which reads go.mod inside sdk_dir; that may be the vendored
  // folder itself.
  if (auto m = vendor::MaterializeVendoredSDKIfNeeded(project_dir, sdk_dir); !m) {
    return zb::Fail(zb::Wrapf(m.error(), "materialize vendored sdk: {}", m.error().Text()));
  }
  auto version = ReadSDKGoVersion(sdk_dir);
  if (!version) return zb::Fail(zb::Wrapf(version.error(), "read SDK go version: {}", version.error().Text()));
  std::string go_version = *version;
  std::string zarvo_rel;
  // On failure zarvo_rel stays empty, which later makes EnsureGoModContent remove the library's
  // lines.
  if (auto zarvo = ResolveZarvoPath(sdk_dir)) {
    zarvo_rel = PortableRelPath(project_dir, *zarvo);
    // The higher of the two versions is used, since a module should not declare an older Go than
    // its dependencies: 1.19 for the SDK and 1.21 for the library give 1.21. A version that cannot
    // be read leaves the SDK's in force.
    if (auto zv = ReadGoDirective((fs::path(*zarvo) / "go.mod").string());
        zv && CompareGoVersion(*zv, go_version) > 0) {
      go_version = *zv;
    }
  }
  const std::string sdk_rel = PortableRelPath(project_dir, sdk_dir);
  auto content = EnsureGoModContent(path, module_name, go_version, sdk_rel, zarvo_rel);
  if (!content) return zb::Fail(content.error());
  // An unchanged file is not rewritten, so repeated runs leave its timestamp alone.
  if (content->changed) {
    if (auto w = internal::WriteFile(path, content->text, 0644); !w) {
      return zb::Fail(zb::Wrapf(w.error(), "write go.mod: {}", w.error().Text()));
    }
  }
  // Runs even when nothing was edited, because the imports in the Go files may have changed.
  if (tidy) RunGoModTidy(project_dir);
  return {};
}

}  // namespace quillnest::codegen::generate
