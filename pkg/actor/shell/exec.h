// The command calls of the shell actor: "shell.bash" runs one program, or
// one command line through the system shell, behind the deny list, with a
// time limit and its output streamed as it is read; "shell.exec" runs the
// built-in file commands in process and hands every other command to
// "shell.bash".
//
// Per "shell.bash" call: the handler's task waits for the process, two
// reader tasks read its standard output and error in pieces of at most
// 4096 bytes, and one forwarder task sends every piece to the caller and
// then the exit chunk, so the exit chunk is always the last. Readers and
// forwarder meet through one bounded queue; a slow caller slows the
// command down instead of growing memory. The final texts keep only head
// and tail (HeadTailCapture). The process runs in a group of its own, and
// the time limit, the caller going away and the actor stopping kill the
// whole group.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/shell.h"
#include "pkg/envvars/envvars.h"
#include "pkg/util/confine.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::shell {

inline constexpr std::string_view kBashEnv = envvars::kBash;

// What a command call needs of its actor.
struct CommandEnv {
  // Parent of every command's context: the actor's lifetime.
  wendrel::concurrency::ContextPtr lifecycle;
  wendrel::concurrency::Clock* clock = nullptr;
  // The shell to run command lines with (util::DetectShellInfo).
  std::function<util::ShellInfo()> detect_shell;
};

// The shell resolved for running command lines.
struct ResolvedShell {
  std::string executable;
  std::string flag;  // "-c", "/c" or "-Command"
  std::string name;
  std::vector<std::string> extra_bin;
};

// The detected shell, or "QUILLNEST_BASH points to a missing or invalid
// file: <value>" / "no shell found; ..." when there is none.
zarvo::base::Result<ResolvedShell> ResolveShell(const std::function<util::ShellInfo()>& detect);

// The handlers. They never fail: every outcome is in the exit chunk, and
// nothing is sent once the caller has gone. `agent` is set for an agent's
// command: the program runs confined to what it names (confine.h), with
// the agent's own temporary and cache folders, the built-in commands reach
// only its folders, and output that shows a refused path outside them
// gets a note naming it.
void RunBash(const CommandEnv& env, const domain::ShellBashReq& req, const wendrel::actor::EmitterPtr& out,
             const std::optional<util::AgentCommand>& agent = std::nullopt);
void RunExec(const CommandEnv& env, const domain::ShellExecReq& req, const wendrel::actor::EmitterPtr& out,
             const std::optional<util::AgentCommand>& agent = std::nullopt);

}  // namespace quillnest::shell
