// Kernel confinement of the processes started on an agent's behalf.
//
// Reading a command's words cannot decide what a program opens (a
// substitution, a script written last turn, an interpreter building a path
// from pieces), so what an agent runs is bounded by the kernel instead: the
// child reads and writes only the folders it is given, reads the system's
// folders it needs to build and run programs, and reaches nothing else. An
// open outside fails in the program with the system's own error (EACCES,
// or ENOENT under bubblewrap, where the rest of the file system is not
// mounted at all).
//
// Two ways, chosen once per process by what the kernel offers:
//   - Landlock: a ruleset made in the parent, applied in the child between
//     fork and exec (no new privileges, then restrict self); every
//     descendant inherits it and none can lift it. Unprivileged.
//   - bubblewrap, where the kernel has no Landlock: the command runs inside
//     `bwrap` with the same folders bound and nothing else mounted.
// Where neither exists, commands cannot be confined; the callers then put
// every command of an agent to the user (ConfinementMissingReason).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::util {

enum class ConfineMethod { kNone, kLandlock, kBubblewrap };

// What a confined child may reach. Paths that do not exist are skipped.
struct Confinement {
  // Read, write, create, remove and run below these.
  std::vector<std::string> read_write;
  // Read and run below these.
  std::vector<std::string> read_only;
  // Folders that must stay out of reach even where they lie below one of
  // the above (the program's data folder inside a project): only
  // bubblewrap can hide them, by mounting an empty folder over them.
  std::vector<std::string> hidden;
  // kNone: the best the machine offers (AvailableConfineMethod).
  ConfineMethod method = ConfineMethod::kNone;
};

// The strongest method this machine offers, probed once: Landlock when the
// kernel answers its version query, else bubblewrap when `bwrap` is on PATH
// and can start a process, else kNone.
ConfineMethod AvailableConfineMethod();
std::string_view ConfineMethodName(ConfineMethod method);
// Why commands run unconfined on this machine, as one sentence for the log
// and the user; empty when they are confined.
std::string ConfinementMissingReason();

// The folders of the system every confined command may read: the programs
// and libraries, the machine's settings, the devices a program opens
// (null, zero, random, its terminal), and the process tables.
std::vector<std::string> SystemReadPaths();
// Devices a confined command may also write (null, its terminal, shared
// memory).
std::vector<std::string> SystemWritePaths();

// A folder of the program's own for one agent, made on first use with
// mode 0700: `kind` is "tmp" (its private temporary folder) or "cache"
// (what builds cache under the home folder, pointed here). `key` names the
// agent; any character outside [A-Za-z0-9_-] becomes "_".
zarvo::base::Result<std::string> AgentFolder(std::string_view kind, std::string_view key);

// The environment a confined command gets: `base` with the temporary
// folder and the build caches (XDG_CACHE_HOME, Go's, npm's, pip's) pointed
// at the agent's own folders, so tools that write under the home folder
// keep working.
std::vector<std::string> ConfinedEnvironment(std::vector<std::string> base, const std::string& tmp_dir,
                                             const std::string& cache_dir);

// Who a confined command runs for and what it may reach besides the
// system's folders.
struct AgentReach {
  std::string key;                      // the agent: names its own folders
  std::vector<std::string> roots;       // its project's roots, or its worktree
  std::vector<std::string> approved;    // the paths its user approved for this call
  std::vector<std::string> extra_read;  // the toolchains' folders the user listed
  std::vector<std::string> hidden;      // never reached: the program's data folder
};

// How one of an agent's commands runs: its confinement, and its own
// temporary and cache folders for ConfinedEnvironment.
struct AgentCommand {
  Confinement confinement;
  std::string tmp_dir;
  std::string cache_dir;
  // The folders it must never reach (AgentReach::hidden), for the checks
  // made in the program itself rather than by the kernel.
  std::vector<std::string> reach_hidden;
};

// The confinement of an agent's command: read and write in its roots, the
// approved paths and its own folders; read in the system's folders and the
// extra ones. Where a hidden folder lies below a reachable one, bubblewrap
// hides it; without bubblewrap such a command is refused.
zarvo::base::Result<AgentCommand> ConfineAgentCommand(const AgentReach& reach);

// The note a confined command's output gets when it names paths it was
// refused that lie outside what it may reach: which, and how to ask for
// them. Empty when there is none.
std::string RefusedPathsNote(std::string_view output, const Confinement& c);

// The absolute paths a command's error output says it was refused
// ("Permission denied"), in order of first mention, each once; what the
// command's step shows the user as the paths outside its reach.
std::vector<std::string> RefusedPathsInOutput(std::string_view text);

namespace confine_internal {

// A Landlock ruleset as a descriptor, ready for the child to apply; -1 and
// the error when the kernel refused it.
zarvo::base::Result<int> MakeLandlockRuleset(const Confinement& c);
// The command line that runs `argv` inside bubblewrap with the folders of
// `c` bound, working in `dir`.
std::vector<std::string> BubblewrapArgv(const Confinement& c, const std::string& dir,
                                        const std::vector<std::string>& argv);

}  // namespace confine_internal

}  // namespace quillnest::util
