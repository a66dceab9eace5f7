// Shell detection, the shell inventory and the environment facts.
#include "pkg/util/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pkg/envvars/envvars.h"
#include "pkg/util/path.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::util {

namespace zb = zarvo::base;

namespace {

// The rule text each kind of shell gives the agents.
constexpr std::string_view kNotesPosix =
    "NEVER: use cmd.exe or cmd /c syntax. NEVER: pass unquoted Windows paths with backslashes (use forward "
    "slashes or double quotes).";
constexpr std::string_view kNotesCmd =
    "NEVER: use POSIX syntax ($VAR, single quotes, forward-slash flags, ls/cat/grep). NEVER: use backslash "
    "paths unquoted (use %VAR% and double-quoted backslash paths; dir/type/findstr instead of ls/cat/grep).";
// Differs from the PowerShell 7 text only in the last sentence, on &&; a change to the shared
// sentences belongs in both.
constexpr std::string_view kNotesPowershell5 =
    "NEVER: use cmd.exe or cmd /c syntax. NEVER: assume POSIX redirection, quoting, or variable expansion "
    "rules. NEVER: chain commands with && (not supported before PowerShell 7; use ';').";
constexpr std::string_view kNotesPowershell7 =
    "NEVER: use cmd.exe or cmd /c syntax. NEVER: assume POSIX redirection, quoting, or variable expansion "
    "rules.";
constexpr std::string_view kNotesNone =
    "NEVER: use cmd.exe or cmd /c syntax. ALWAYS: verify shell syntax before running commands.";

// Where Git for Windows puts its shells, under each install root.
constexpr std::string_view kGitShellPaths[] = {
    "Git\\bin\\bash.exe", "Git\\usr\\bin\\bash.exe", "Git\\usr\\bin\\sh.exe",
    "Git\\git-bash.exe",  "Git\\bin\\git-bash.exe",
};

// Path rules of the platform: Windows rules join with "\" and take both
// separators; the others use "/" only.
class PathRules {
 public:
  explicit PathRules(bool windows) : windows_(windows) {}

  // An empty first part adds no separator, so Join("", "bin") stays relative instead of becoming a
  // path from the root.
  std::string Join(std::string_view a, std::string_view b) const {
    std::string joined(a);
    if (!joined.empty()) joined += windows_ ? '\\' : '/';
    joined += b;
    return Clean(joined);
  }
  // The cut keeps the separator, so the folder of "/bash" is "/" and not an empty path. A path
  // without a separator gives ".".
  std::string Dir(std::string_view p) const {
    const std::size_t sep = LastSep(p);
    return Clean(sep == std::string_view::npos ? std::string_view() : p.substr(0, sep + 1));
  }
  // Trailing separators are dropped first, so "/usr/bin/" gives "bin". The size check stops the
  // loop at a lone separator, whose base is then empty.
  std::string Base(std::string_view p) const {
    while (p.size() > 1 && IsSep(p.back())) p.remove_suffix(1);
    const std::size_t sep = LastSep(p);
    return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
  }

 private:
  // Off Windows a backslash is an ordinary character of a file name, so it must not split a path
  // there.
  bool IsSep(char c) const { return c == '/' || (windows_ && c == '\\'); }
  std::size_t LastSep(std::string_view p) const {
    // The index runs one ahead of the character it tests, so the unsigned counter stops at 0
    // without wrapping, and an empty path skips the loop.
    for (std::size_t i = p.size(); i > 0; --i) {
      if (IsSep(p[i - 1])) return i - 1;
    }
    return std::string_view::npos;
  }
  std::string Clean(std::string_view p) const {
    if (p.empty()) return ".";
    std::string out = NormalizePath(p);
    // With a single separator style, paths built here can be compared as plain strings, which the
    // duplicate checks in DeriveExtraBin and InstallCandidates depend on.
    if (windows_) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  }

  bool windows_;
};

std::string Lower(std::string_view s) { return zb::ToLowerAscii(s); }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The shell name a path suggests.
std::string ShellNameFromPath(const PathRules& rules, const std::string& path) {
  const std::string base = Lower(rules.Base(path));
  if (Contains(base, "git-bash")) return "gitbash";
  if (Contains(base, "bash")) return Contains(Lower(path), "git") ? "gitbash" : "bash";
  if (Contains(base, "sh")) return "sh";
  return "gitbash";
}

// The POSIX host; Windows paths never name anything here.
class PosixPlatform final : public Platform {
 public:
  std::string OS() const override {
#if defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
  }
  bool WindowsPaths() const override { return false; }
  std::string Getenv(std::string_view name) const override {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  }
  bool Exists(const std::string& path) const override {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
  }
  bool IsDir(const std::string& path) const override {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string Abs(const std::string& path) const override {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    // The normal form is worked out from the text alone: "a/../b" becomes "b" without looking at
    // whether "a" is a link.
    return ec ? "" : abs.lexically_normal().string();
  }
  std::optional<std::string> LookPath(std::string_view program) const override {
    auto executable = [](const std::string& p) {
      struct stat st {};
      // Folders usually carry the execute bit too, so the regular-file test is what keeps a folder
      // named like the program from matching.
      return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    // A name with a slash is taken as a path and tested as it stands; PATH is not consulted.
    if (Contains(program, "/")) {
      const std::string p(program);
      return executable(p) ? std::optional<std::string>(p) : std::nullopt;
    }
    // Split gives views into its argument, so PATH must outlive the loop.
    const std::string path = Getenv("PATH");
    // The first match in PATH order wins. An empty entry means the current folder, so "bash" is
    // tried there as "./bash".
    for (std::string_view dir : zb::Split(path, ':')) {
      std::string p = dir.empty() ? "." : std::string(dir);
      p += '/';
      p += program;
      if (executable(p)) return p;
    }
    return std::nullopt;
  }
};

}  // namespace

Platform::~Platform() = default;

const Platform& HostPlatform() {
  static const PosixPlatform host;
  return host;
}

// Everything but cmd and the PowerShells gets "-c", even an empty name; Environment therefore
// picks its own flag when no shell was found.
std::string ShellInfo::ExecFlag() const {
  if (Name == "cmd") return "/c";
  if (Name == "pwsh" || Name == "powershell") return "-Command";
  return "-c";
}

ShellKind ShellKindFromInfo(const ShellInfo& info) {
  if (info.Name == "sh" || info.Name == "cmd" || info.Name == "bash" || info.Name == "gitbash") return info.Name;
  if (info.Name == "pwsh" || info.Name == "powershell") {
    // Either separator: the info may come from a Windows or a POSIX path.
    const std::size_t sep = info.Executable.find_last_of("/\\");
    // The file name decides, not info.Name: "pwsh" with C:\Windows\powershell.exe is powershell5.
    // Only the last path part is searched, so a folder called pwsh has no effect.
    const std::string base = Lower(sep == std::string::npos ? info.Executable : info.Executable.substr(sep + 1));
    return Contains(base, "pwsh") ? "powershell7" : "powershell5";
  }
  return "";
}

// Only a reference is kept, so the platform must outlive the detector.
ShellDetector::ShellDetector(const Platform& platform) : platform_(platform) {}

std::vector<std::string> ShellDetector::DeriveExtraBin(const std::string& executable) const {
  const PathRules rules(platform_.WindowsPaths());
  const std::string dir = rules.Dir(executable);
  std::vector<std::string> out{dir};
  // The comparison is case-sensitive: for C:\Git\Bin\bash.exe the result is just C:\Git\Bin.
  if (rules.Base(dir) != "bin") return out;
  std::string root = rules.Dir(dir);
  if (rules.Base(root) == "usr") root = rules.Dir(root);
  for (const std::string& candidate : {rules.Join(root, "bin"), rules.Join(rules.Join(root, "usr"), "bin"),
                                       rules.Join(rules.Join(root, "mingw64"), "bin")}) {
    // The shell's own folder is already first in the list, so it is not added twice, and folders
    // that do not exist are left out.
    if (candidate != dir && platform_.IsDir(candidate)) out.push_back(candidate);
  }
  return out;
}

std::vector<std::string> ShellDetector::InstallCandidates() const {
  const PathRules rules(platform_.WindowsPaths());
  std::vector<std::string> roots;
  for (std::string_view var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    // An unset variable must be skipped: joined with an empty root, "Git\bin\bash.exe" would be
    // looked up relative to the working folder.
    if (std::string v = platform_.Getenv(var); !v.empty()) roots.push_back(v);
  }
  if (std::string v = platform_.Getenv("LOCALAPPDATA"); !v.empty()) roots.push_back(rules.Join(v, "Programs"));
  // Drive letters mean nothing off Windows: there they would be folders
  // relative to wherever the program happens to run.
  if (platform_.WindowsPaths()) {
    for (std::string_view drive : {"C:", "D:", "E:", "F:"}) {
      roots.push_back(rules.Join(std::string(drive) + "\\", "Program Files"));
    }
  }
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    for (std::string_view rel : kGitShellPaths) {
      std::string path = rules.Join(root, rel);
      // Roots often coincide, as when ProgramFiles is already C:\Program Files. Keeping the first
      // occurrence preserves the priority order; with at most 8 roots and 5 shells the linear
      // search covers no more than 40 paths.
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
  }
  return out;
}

// Git's install folders come before PATH, and any bash comes before PowerShell. cmd is not tried
// here; it is used only when the preference asks for it.
ShellInfo ShellDetector::AutomaticChoice() const {
  const PathRules rules(platform_.WindowsPaths());
  for (const std::string& path : InstallCandidates()) {
    if (platform_.Exists(path)) return {ShellNameFromPath(rules, path), path, DeriveExtraBin(path)};
  }
  if (auto bash = platform_.LookPath("bash")) {
    return {Contains(Lower(*bash), "git") ? "gitbash" : "bash", *bash, DeriveExtraBin(*bash)};
  }
  if (auto git_bash = platform_.LookPath("git-bash")) return {"gitbash", *git_bash, DeriveExtraBin(*git_bash)};
  // Both PowerShells get the same name; ShellKindFromInfo later tells them apart by the
  // executable.
  if (auto pwsh = platform_.LookPath("pwsh")) return {"powershell", *pwsh, {}};
  if (auto powershell = platform_.LookPath("powershell")) return {"powershell", *powershell, {}};
  return {};
}

std::vector<DetectedShell> ShellDetector::WindowsShells() const {
  const PathRules rules(platform_.WindowsPaths());
  std::string git_bash, plain_bash;
  for (const std::string& path : InstallCandidates()) {
    if (!git_bash.empty() && !plain_bash.empty()) break;
    if (!platform_.Exists(path)) continue;
    // A candidate that is sh.exe yields "sh" and fills neither slot.
    const std::string name = ShellNameFromPath(rules, path);
    if (name == "gitbash" && git_bash.empty()) git_bash = path;
    if (name == "bash" && plain_bash.empty()) plain_bash = path;
  }
  // One lookup serves both slots: a bash on PATH with "git" in its path can only become the Git
  // Bash, and only after the install folders and git-bash have failed; one without it can only
  // become the plain bash.
  const std::optional<std::string> path_bash = platform_.LookPath("bash");
  if (plain_bash.empty() && path_bash && !Contains(Lower(*path_bash), "git")) plain_bash = *path_bash;
  if (git_bash.empty()) {
    if (auto found = platform_.LookPath("git-bash")) {
      git_bash = *found;
    } else if (path_bash && Contains(Lower(*path_bash), "git")) {
      git_bash = *path_bash;
    }
  }
  std::vector<DetectedShell> out;
  out.push_back({"bash", plain_bash, {}, !plain_bash.empty()});
  // The guard matters because DeriveExtraBin of an empty path would return ".", putting the
  // working folder among the shell's folders.
  out.push_back({"gitbash", git_bash, git_bash.empty() ? std::vector<std::string>{} : DeriveExtraBin(git_bash),
                 !git_bash.empty()});
  for (auto [kind, program] : {std::pair<std::string_view, std::string_view>{"powershell7", "pwsh"},
                               {"powershell5", "powershell"},
                               {"cmd", "cmd"}}) {
    const std::optional<std::string> found = platform_.LookPath(program);
    // A missing program still gets its entry, with an empty path and Available false, so the list
    // keeps its length and order.
    out.push_back({std::string(kind), found.value_or(""), {}, found.has_value()});
  }
  return out;
}

ShellInfo ShellDetector::DetectUncached() const {
  if (const std::string forced(zb::TrimSpace(platform_.Getenv(envvars::kBash))); !forced.empty()) {
    // The name is "bash" whatever the file is, so a forced D:\tools\sh.exe is also run with "-c".
    if (platform_.Exists(forced)) return {"bash", forced, DeriveExtraBin(forced)};
    if (const std::string abs = platform_.Abs(forced); !abs.empty() && platform_.Exists(abs)) {
      return {"bash", abs, DeriveExtraBin(abs)};
    }
  }
  // Reached also when the forced path does not exist. A preference that is unavailable, or is not
  // an inventory kind (such as "sh"), matches no entry and leaves the automatic choice.
  if (const ShellKind preferred = Preference(); !preferred.empty()) {
    for (const DetectedShell& shell : WindowsShells()) {
      if (shell.Kind != preferred || !shell.Available) continue;
      const bool powershell = shell.Kind == "powershell5" || shell.Kind == "powershell7";
      return {powershell ? "powershell" : shell.Kind, shell.Executable, shell.ExtraBin};
    }
  }
  return AutomaticChoice();
}

// Detection reads more than this: a change to ProgramFiles or LOCALAPPDATA goes unnoticed until
// one of these four values changes. SHELL is not read by any detection step; it only forces a new
// look.
std::string ShellDetector::CacheKey() const {
  return platform_.Getenv(envvars::kBash) + "|" + platform_.Getenv("PATH") + "|" + platform_.Getenv("SHELL") + "|" +
         Preference();
}

ShellInfo ShellDetector::Detect() {
  const std::string key = CacheKey();
  std::lock_guard lock(cache_mu_);
  // The key starts as nullopt, which equals no string, so the first call always detects.
  if (cache_key_ != key) {
    cached_ = DetectUncached();
    // Stored after the result, so if detection throws, the old key stays and the next call with
    // this key tries again.
    cache_key_ = key;
  }
  return cached_;
}

// The cache is not touched: the preference is part of the key, so the next Detect sees the change.
// Not taking cache_mu_ also means a running detection does not hold up the caller.
void ShellDetector::SetPreference(const ShellKind& kind) {
  std::unique_lock lock(preference_mu_);
  preference_ = kind;
}

ShellKind ShellDetector::Preference() const {
  // Detect gets here while holding cache_mu_, so the lock order is cache_mu_ first, then
  // preference_mu_. Taking them the other way round elsewhere could deadlock.
  std::shared_lock lock(preference_mu_);
  return preference_;
}

std::map<std::string, std::string> ShellDetector::Environment() {
  // Detected once, so all the fields describe the same shell even if the settings change
  // meanwhile.
  const ShellInfo info = Detect();
  const ShellKind kind = ShellKindFromInfo(info);
  // Stays in force when the kind is empty. Without a shell the result thus names powershell.exe
  // with "-Command" but carries the general notes, not the PowerShell ones.
  std::string_view notes = kNotesNone;
  if (kind == "sh" || kind == "bash" || kind == "gitbash") notes = kNotesPosix;
  if (kind == "cmd") notes = kNotesCmd;
  if (kind == "powershell5") notes = kNotesPowershell5;
  if (kind == "powershell7") notes = kNotesPowershell7;
  return {
      {"os", platform_.OS()},
      {"shell", info.Name.empty() ? "powershell" : info.Name},
      {"shell_executable", info.Executable.empty() ? "powershell.exe" : info.Executable},
      {"shell_flag", info.Executable.empty() ? "-Command" : info.ExecFlag()},
      {"shell_notes", std::string(notes)},
  };
}

namespace {
// Built on the first call, which C++ makes thread-safe for a local static. The functions below
// share it, and so share one preference and one cache.
ShellDetector& HostDetector() {
  static zb::NoDestructor<ShellDetector> detector(HostPlatform());
  return *detector;
}
}  // namespace

ShellInfo DetectShellInfo() { return HostDetector().Detect(); }
void SetShellPreference(const ShellKind& kind) { HostDetector().SetPreference(kind); }
ShellKind ShellPreference() { return HostDetector().Preference(); }
std::vector<DetectedShell> DetectWindowsShells() { return HostDetector().WindowsShells(); }
std::map<std::string, std::string> DetectEnvironment() { return HostDetector().Environment(); }
std::vector<std::string> DeriveExtraBin(const std::string& executable) {
  return HostDetector().DeriveExtraBin(executable);
}

}  // namespace quillnest::util
