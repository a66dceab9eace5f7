/*
 * Runs shell detection against an invented Windows machine, so the results do not depend on the
 * host; only the last test asks the real one. Each test fills the fake's maps, builds a detector
 * over it and compares what comes back. The detector keeps a reference to the fake, so a test can
 * change a variable afterwards and watch the next Detect react. The fake must therefore be
 * declared before the detector and outlive it.
 */
#include "pkg/util/shell.h"

#include <set>

#include <gtest/gtest.h>

namespace quillnest::util {
namespace {

// A Windows machine described by its files, folders, variables and what
// the search path finds; it counts how often detection looks at it.
class FakeWindows final : public Platform {
 public:
  std::string OS() const override { return "windows"; }
  bool WindowsPaths() const override { return true; }
  std::string Getenv(std::string_view name) const override {
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  }
  bool Exists(const std::string& path) const override {
    // Only Exists and LookPath count. Every uncached detection that reaches the automatic choice
    // calls at least one of them, so an unchanged count shows that the cache answered.
    ++looks;
    // Paths match as exact strings, so a test also pins the separators and letter case that
    // detection produces.
    return files.contains(path) || dirs.contains(path);
  }
  bool IsDir(const std::string& path) const override { return dirs.contains(path); }
  std::string Abs(const std::string& path) const override {
    // A colon in second place marks a drive path, returned as is; "rel\bash.exe" becomes
    // "C:\cwd\rel\bash.exe".
    return path.size() > 1 && path[1] == ':' ? path : "C:\\cwd\\" + path;
  }
  std::optional<std::string> LookPath(std::string_view program) const override {
    ++looks;
    auto it = on_path.find(std::string(program));
    if (it == on_path.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> env;
  std::set<std::string> files, dirs;
  std::map<std::string, std::string> on_path;
  mutable int looks = 0;
};

constexpr std::string_view kGit = "C:\\Program Files\\Git";

FakeWindows WithGitAndPwsh() {
  FakeWindows m;
  m.env["ProgramFiles"] = "C:\\Program Files";
  m.files.insert(std::string(kGit) + "\\bin\\bash.exe");
  m.dirs.insert(std::string(kGit) + "\\bin");
  // With mingw64 absent, the shell's extra folders are two, not three.
  m.dirs.insert(std::string(kGit) + "\\usr\\bin");  // no mingw64 folder
  m.on_path["pwsh"] = "C:\\Program Files\\PowerShell\\7\\pwsh.exe";
  return m;
}

TEST(ShellDetectorTest, FindsGitBashUnderTheFirstInstallRoot) {
  FakeWindows m = WithGitAndPwsh();
  ShellDetector d(m);
  // pwsh is on the search path as well, but the install folder is looked at first.
  const ShellInfo info = d.Detect();
  EXPECT_EQ(info.Name, "gitbash");
  EXPECT_EQ(info.Executable, std::string(kGit) + "\\bin\\bash.exe");
  EXPECT_EQ(info.ExtraBin, (std::vector<std::string>{std::string(kGit) + "\\bin", std::string(kGit) + "\\usr\\bin"}));
  EXPECT_EQ(info.ExecFlag(), "-c");
}

TEST(ShellDetectorTest, QuillnestBashWinsOverPreferenceOnlyWhenItExists) {
  FakeWindows m = WithGitAndPwsh();
  m.on_path["cmd"] = "C:\\Windows\\System32\\cmd.exe";
  m.files.insert("D:\\tools\\sh.exe");
  m.files.insert("C:\\cwd\\rel\\bash.exe");
  ShellDetector d(m);
  d.SetPreference("cmd");

  // The spaces around the path check that the value is trimmed before the lookup.
  m.env["QUILLNEST_BASH"] = "  D:\\tools\\sh.exe ";
  ShellInfo info = d.Detect();
  EXPECT_EQ(info.Name, "bash");  // whatever the file is
  EXPECT_EQ(info.Executable, "D:\\tools\\sh.exe");
  // The folder is not called "bin", so no sibling folders are looked for.
  EXPECT_EQ(info.ExtraBin, std::vector<std::string>{"D:\\tools"});

  // The relative path is not among the fake's files; only its absolute form is, so this goes
  // through the second lookup. The changed variable also changes the cache key, so the same
  // detector looks again.
  m.env["QUILLNEST_BASH"] = "rel\\bash.exe";
  EXPECT_EQ(d.Detect().Executable, "C:\\cwd\\rel\\bash.exe");

  // The path has a drive, so Abs returns it unchanged and both lookups fail; the preference set
  // above now decides.
  m.env["QUILLNEST_BASH"] = "D:\\missing.exe";
  info = d.Detect();
  EXPECT_EQ(info.Name, "cmd");
  EXPECT_EQ(info.ExecFlag(), "/c");
  EXPECT_EQ(d.Environment()["shell_notes"].substr(0, 27), "NEVER: use POSIX syntax ($V");
}

TEST(ShellDetectorTest, UnavailablePreferenceFallsBackToTheAutomaticChoice) {
  FakeWindows m;
  m.on_path["powershell"] = "C:\\Windows\\powershell.exe";
  ShellDetector d(m);
  // powershell7 needs pwsh, and only powershell is on the path, so the older PowerShell is chosen
  // automatically and its kind comes out as powershell5.
  d.SetPreference("powershell7");
  ShellInfo info = d.Detect();
  EXPECT_EQ(info.Name, "powershell");
  EXPECT_EQ(ShellKindFromInfo(info), "powershell5");
  EXPECT_EQ(info.ExecFlag(), "-Command");
}

TEST(ShellDetectorTest, MachineWithoutShellsGetsThePowershellDefaults) {
  FakeWindows m;
  ShellDetector d(m);
  EXPECT_FALSE(d.Detect().IsAvailable());
  EXPECT_EQ(d.Environment(), (std::map<std::string, std::string>{
                                 {"os", "windows"},
                                 {"shell", "powershell"},
                                 {"shell_executable", "powershell.exe"},
                                 {"shell_flag", "-Command"},
                                 {"shell_notes",
                                  "NEVER: use cmd.exe or cmd /c syntax. ALWAYS: verify shell syntax before running "
                                  "commands."},
                             }));
}

TEST(ShellDetectorTest, InventoryListsFiveShellsInFixedOrder) {
  FakeWindows m = WithGitAndPwsh();
  // Nothing in this path contains "git", so it fills the plain bash entry while the install folder
  // supplies gitbash.
  m.on_path["bash"] = "C:\\msys\\usr\\bin\\bash.exe";
  m.on_path["cmd"] = "C:\\Windows\\System32\\cmd.exe";
  ShellDetector d(m);
  const std::vector<DetectedShell> shells = d.WindowsShells();
  ASSERT_EQ(shells.size(), 5u);
  const std::pair<std::string_view, std::string_view> want[] = {
      {"bash", "C:\\msys\\usr\\bin\\bash.exe"},
      {"gitbash", "C:\\Program Files\\Git\\bin\\bash.exe"},
      {"powershell7", "C:\\Program Files\\PowerShell\\7\\pwsh.exe"},
      {"powershell5", ""},
      {"cmd", "C:\\Windows\\System32\\cmd.exe"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(shells[i].Kind, want[i].first);
    EXPECT_EQ(shells[i].Executable, want[i].second);
    // An entry is available exactly when it has a path, as powershell5 shows with neither.
    EXPECT_EQ(shells[i].Available, !want[i].second.empty());
  }
  EXPECT_EQ(shells[1].ExtraBin.size(), 2u);
}

TEST(ShellDetectorTest, CacheKeyIncludesShellAndPreference) {
  FakeWindows m = WithGitAndPwsh();
  ShellDetector d(m);
  d.Detect();
  const int after_first = m.looks;
  d.Detect();
  EXPECT_EQ(m.looks, after_first);  // same key: no second detection
  // No detection step reads SHELL, so the result stays the same and only the count can show the
  // new look.
  m.env["SHELL"] = "/bin/zsh";
  d.Detect();
  EXPECT_GT(m.looks, after_first);
  const int after_shell = m.looks;
  d.SetPreference("gitbash");
  // The automatic choice was already gitbash, so the name alone would not prove that the
  // preference caused a new detection; the count below does.
  EXPECT_EQ(d.Detect().Name, "gitbash");
  EXPECT_GT(m.looks, after_shell);
}

TEST(DeriveExtraBinTest, AddsTheSiblingBinFoldersOfAGitInstall) {
  FakeWindows m;
  for (const char* dir : {"C:\\Git\\bin", "C:\\Git\\usr\\bin", "C:\\Git\\mingw64\\bin"}) m.dirs.insert(dir);
  ShellDetector d(m);
  EXPECT_EQ(d.DeriveExtraBin("C:\\Git\\bin\\bash.exe"),
            (std::vector<std::string>{"C:\\Git\\bin", "C:\\Git\\usr\\bin", "C:\\Git\\mingw64\\bin"}));
  // The same three folders come back from either bin folder, but the shell's own folder leads.
  EXPECT_EQ(d.DeriveExtraBin("C:\\Git\\usr\\bin\\bash.exe"),
            (std::vector<std::string>{"C:\\Git\\usr\\bin", "C:\\Git\\bin", "C:\\Git\\mingw64\\bin"}));
  EXPECT_EQ(d.DeriveExtraBin("C:\\Git\\git-bash.exe"), std::vector<std::string>{"C:\\Git"});
  // "Bin" is not "bin", so the siblings are not added although they exist in the fake.
  EXPECT_EQ(d.DeriveExtraBin("C:\\Git\\Bin\\bash.exe"), std::vector<std::string>{"C:\\Git\\Bin"});
}

TEST(ShellKindFromInfoTest, MapsNamesAndSplitsPowershellByExecutable) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"sh", "", "sh"},
      {"cmd", "", "cmd"},
      {"bash", "", "bash"},
      {"gitbash", "", "gitbash"},
      {"powershell", "C:\\PS\\pwsh.exe", "powershell7"},
      {"pwsh", "C:\\Windows\\powershell.exe", "powershell5"},
      {"zsh", "/bin/zsh", ""},
      {"", "", ""},
  };
  for (const auto& [name, exe, kind] : cases) {
    EXPECT_EQ(ShellKindFromInfo(ShellInfo{name, exe, {}}), kind) << name << " " << exe;
  }
}

TEST(HostShellTest, ReportsThisMachine) {
  const std::map<std::string, std::string> env = DetectEnvironment();
#if defined(__linux__)
  EXPECT_EQ(env.at("os"), "linux");
#endif
  // What is installed here is unknown, so only agreement is checked: both calls use the one host
  // detector, and with the environment unchanged the second gets the cached shell.
  const ShellInfo info = DetectShellInfo();
  if (info.IsAvailable()) {
    EXPECT_EQ(env.at("shell_executable"), info.Executable);
  }
}

}  // namespace
}  // namespace quillnest::util
