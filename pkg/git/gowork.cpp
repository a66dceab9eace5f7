// The worktree's Go workspace file.
#include "pkg/git/gowork.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "zarvo/base/text.h"

namespace quillnest::git {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// An unreadable file gives nullopt and an empty one an empty string, so an empty "go.mod" still
// leads to a workspace file.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trimming lets the callers match a directive at the start of a line however it is indented.
std::vector<std::string> TrimmedLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : zb::Split(text, '\n')) out.emplace_back(zb::TrimSpace(line));
  return out;
}

bool Relative(const std::string& target) { return target.starts_with("./") || target.starts_with("../"); }

}  // namespace

// Works on the text of the paths alone, without reading the disk or resolving links. With root
// "/w/r" and worktree "/w/s/t", "../sibling" joins to "/w/sibling" and comes out as
// "../../sibling".
std::string AdjustReplacePath(const std::string& repo_root, const std::string& worktree, const std::string& target) {
  if (!Relative(target)) return target;
  const fs::path joined = (fs::path(repo_root) / target).lexically_normal();
  const fs::path rel = joined.lexically_relative(fs::path(worktree).lexically_normal());
  // No relative path exists between an absolute and a relative one, so the target is kept.
  if (rel.empty()) return target;
  std::string out = rel.generic_string();
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

zb::Status GenerateWorktreeGoWork(const std::string& repo_root, const std::string& worktree) {
  const std::optional<std::string> mod = ReadFile(fs::path(repo_root) / "go.mod");
  if (!mod) return {};
  // Only one word may stand between "replace" and "=>", so a directive with a module version does
  // not match and is left out. A "./" or "../" target may contain spaces; any other must be a
  // single word.
  static const RE2 kReplace(R"(^replace\s+(\S+)\s+=>\s+(\.\.?/[^/\s].*|/?\S+)\s*$)");
  const std::vector<std::string> mod_lines = TrimmedLines(*mod);
  std::vector<std::string> replaces;
  for (const std::string& line : mod_lines) {
    std::string module, target;
    if (!RE2::FullMatch(line, kReplace, &module, &target)) continue;
    if (Relative(target)) target = AdjustReplacePath(repo_root, worktree, target);
    replaces.push_back(fmt::format("replace {} => {}", module, target));
  }
  std::vector<std::string> uses;
  if (const std::optional<std::string> work = ReadFile(fs::path(repo_root) / "go.work")) {
    // A block ("use (", one folder a line, ")") is carried over as one
    // single-line directive per folder.
    bool in_block = false;
    for (const std::string& line : TrimmedLines(*work)) {
      if (in_block) {
        if (line.starts_with(')')) {
          in_block = false;
        } else if (!line.empty() && !line.starts_with("//")) {
          // Folders are copied unchanged, so "./a" names the worktree's own copy of that folder,
          // unlike replace targets, which keep pointing at the original place.
          uses.push_back("use " + line);
        }
      } else if (line == "use (") {
        in_block = true;
      } else if (line.starts_with("use ")) {
        uses.push_back(line);
      }
    }
  }
  // With no folder named, the worktree's root module is used.
  if (uses.empty()) uses.emplace_back("use ./.");
  // Stands when "go.mod" has no "go" line; the version in "go.work" is not consulted.
  std::string version = "go 1.25.0";
  for (const std::string& line : mod_lines) {
    if (line.starts_with("go ")) {
      version = line;
      break;
    }
  }
  std::string out = version + "\n\n";
  for (const std::string& u : uses) out += u + "\n\n";
  for (const std::string& r : replaces) out += r + "\n";
  const fs::path dest = fs::path(worktree) / "go.work";
  std::ofstream f(dest, std::ios::binary | std::ios::trunc);
  if (!f) return zb::Fail(zb::Errorf("open {}: cannot write", dest.string()));
  f << out;
  f.close();
  // Closing flushes the buffer, so a failed write may show only now.
  if (!f) return zb::Fail(zb::Errorf("write {}: failed", dest.string()));
  std::error_code ec;
  // An error here lands in `ec` and does not fail the call.
  fs::permissions(dest, fs::perms(0644), ec);
  return {};
}

}  // namespace quillnest::git
