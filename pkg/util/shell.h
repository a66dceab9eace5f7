// Which command shell the system runs commands with, and the facts about it
// that every agent kind receives for its prompts.
//
// Detection looks, in order, at QUILLNEST_BASH, the user's preference, the
// usual install folders of Git for Windows and the executable search path.
// Nothing here fails: a shell that cannot be found is an empty ShellInfo
// and the callers decide what to say. Results are cached on the values that
// decide them (QUILLNEST_BASH, PATH, SHELL and the preference), so repeated
// calls cost one comparison while those stay the same; a shell installed or
// removed meanwhile is noticed when one of them changes.
//
// Every function may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::util {

// "sh", "cmd", "bash", "gitbash", "powershell5" (Windows PowerShell),
// "powershell7" (program pwsh), or empty.
using ShellKind = std::string;

// The shell to run commands with.
struct ShellInfo {
  // "bash", "gitbash", "sh", "cmd" or "powershell" (both PowerShells; the
  // executable tells them apart); empty when none was found.
  std::string Name;
  std::string Executable;  // full path; empty when none was found
  // Folders of the shell's installation, put in front of PATH for the
  // commands it runs.
  std::vector<std::string> ExtraBin;

  // The flag that makes the shell run one command line.
  std::string ExecFlag() const;
  bool IsAvailable() const { return !Executable.empty(); }
};

// One entry of the shell inventory.
struct DetectedShell {
  ShellKind Kind;
  std::string Executable;
  std::vector<std::string> ExtraBin;
  bool Available = false;
};

// What detection asks of the machine. The host's answers come from
// HostPlatform(); tests hand in a machine of their own.
class Platform {
 public:
  virtual ~Platform();
  // The operating system's name for the prompts: "windows", "linux", "darwin".
  virtual std::string OS() const = 0;
  // True where paths follow the Windows rules (drives, "\" separators).
  virtual bool WindowsPaths() const = 0;
  // An unset variable reads as empty.
  virtual std::string Getenv(std::string_view name) const = 0;
  // Whether the path names a file or folder; one that cannot be examined
  // counts as absent.
  virtual bool Exists(const std::string& path) const = 0;
  virtual bool IsDir(const std::string& path) const = 0;
  // The path made absolute against the working folder; empty on failure.
  virtual std::string Abs(const std::string& path) const = 0;
  // The program found on the executable search path, as the platform's
  // own lookup finds it (with PATHEXT on Windows).
  virtual std::optional<std::string> LookPath(std::string_view program) const = 0;
};

const Platform& HostPlatform();

// Detection over one platform, with its preference and its cache.
class ShellDetector {
 public:
  explicit ShellDetector(const Platform& platform);

  // The shell to use now (cached).
  ShellInfo Detect();
  // Stores the user's preference; an empty kind clears it.
  void SetPreference(const ShellKind& kind);
  ShellKind Preference() const;
  // The five inventory entries, always bash, gitbash, powershell7,
  // powershell5, cmd.
  std::vector<DetectedShell> WindowsShells() const;
  // "os", "shell", "shell_executable", "shell_flag" and "shell_notes".
  std::map<std::string, std::string> Environment();
  // The installation folders that belong with a shell's executable.
  std::vector<std::string> DeriveExtraBin(const std::string& executable) const;

 private:
  ShellInfo DetectUncached() const;
  ShellInfo AutomaticChoice() const;
  std::vector<std::string> InstallCandidates() const;
  std::string CacheKey() const;

  const Platform& platform_;
  mutable std::shared_mutex preference_mu_;
  ShellKind preference_;  // guarded by preference_mu_
  // Held for a whole detection, so callers that see a changed key wait for
  // one fresh result instead of each detecting.
  std::mutex cache_mu_;
  std::optional<std::string> cache_key_;  // guarded by cache_mu_
  ShellInfo cached_;                      // guarded by cache_mu_
};

// The process-wide detector over the host, and the operations on it.
ShellInfo DetectShellInfo();
void SetShellPreference(const ShellKind& kind);
ShellKind ShellPreference();
std::vector<DetectedShell> DetectWindowsShells();
std::map<std::string, std::string> DetectEnvironment();
std::vector<std::string> DeriveExtraBin(const std::string& executable);

// The kind of a detected shell ("powershell" splits by its executable);
// empty for an unknown or empty name.
ShellKind ShellKindFromInfo(const ShellInfo& info);

}  // namespace quillnest::util
