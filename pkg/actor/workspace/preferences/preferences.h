// The caller's identity snapshots, the preference table, the window layout
// and the command shell choice: the rules the workspace's preference calls
// follow, apart from the wing so that they can be checked on their own, and
// the shell operations the workspace and the wing share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/shell_env.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/util/shell.h"

namespace quillnest::workspace {

// The chosen command shell's kind; empty for the host's default.
inline constexpr std::string_view kPrefShell = "shell";
// The permission mode every agent spawned later runs with.
inline constexpr std::string_view kPrefPermissionMode = "permissionMode";
// Whether Git's bash was available at the last start: "1" or "0".
inline constexpr std::string_view kPrefGitBashPresent = "shell_gitbash_present";
inline constexpr std::string_view kShellGitBash = "gitbash";
inline constexpr std::string_view kAnonymous = "anonymous";

// The shell operations of the workspace: the process-wide detector over the
// host, or, given a platform, a detector of its own over that platform (a
// machine that is not this one, in tests). Safe from any thread.
class ShellAccess {
 public:
  explicit ShellAccess(std::shared_ptr<const util::Platform> platform = nullptr);
  ~ShellAccess();

  util::ShellInfo Detect();
  void SetPreference(const std::string& kind);
  // The five candidates: bash, gitbash, powershell7, powershell5, cmd.
  std::vector<util::DetectedShell> Candidates();
  std::map<std::string, std::string> Environment();
  // The platform's name ("linux", "windows", ...).
  std::string OS() const;

 private:
  std::shared_ptr<const util::Platform> platform_;
  std::unique_ptr<util::ShellDetector> detector_;  // set when platform_ is
};

domain::ShellCandidate CandidateOf(const util::DetectedShell& shell);
// The shell commands run in now, as a candidate: its kind (the detected
// name where the kind is unknown), executable and install folders.
domain::ShellCandidate CurrentShellOf(const util::ShellInfo& info);

// What a subject or role reads when it is empty: "anonymous".
std::string OrAnonymous(std::string text);

// The window layout before anything is stored: workspace "default",
// version 1, schema 1.
domain::WorkspaceUIModel DefaultUIModel();

// The model after a save: the first non-empty workspace id of the request,
// the stored model and "default"; the first version above 0 of the same;
// the stored schema version when above 0, else 1. The caller then replaces
// its sub-record whole.
domain::WorkspaceUIModel UIModelForSave(const domain::WorkspaceUIModel& stored, const std::string& workspace_id,
                                        std::int32_t version);

// The preference table a save stores: the request's, except that the
// permission mode of later agents stays as stored unless the caller is an
// administrator.
std::map<std::string, std::string> PreferencesForSave(const std::map<std::string, std::string>& stored,
                                                      std::map<std::string, std::string> requested, bool admin);

// Git's bash adoption over a preference table: records whether it is
// present and, when it newly appeared and no shell was chosen, chooses it.
struct ShellAdoption {
  bool changed = false;  // the table changed and is to be saved
  bool adopted = false;  // "shell" became "gitbash"
};
ShellAdoption ReconcileShellAdoption(std::map<std::string, std::string>& prefs, bool gitbash_present);

// The environment entries of a kind configuration overlaid by the detected
// ones (detected values win).
std::map<std::string, std::string> MergeEnvironment(std::map<std::string, std::string> existing,
                                                    const std::map<std::string, std::string>& detected);

}  // namespace quillnest::workspace
