// The shell actor: the system actor of type "shell" under the service name
// "shell". It runs commands on the user's machine for agents and the page
// ("shell.exec": built-in file commands on a sandboxed folder, every other
// command as "shell.bash"; "shell.bash": one program or one command line
// through the system shell, behind the deny list, with a time limit and
// streamed output) and keeps the page's interactive terminal sessions
// ("shell.session_*", events "shell.session_output").
//
// Each call decides by its caller's identity, whoever passed it on: a
// command runs for an administrator, developer or operator, an agent and
// the program's own callers (no identity, or role "system"); a viewer, a
// plug-in and any other role are refused. Terminals are refused to agents
// too, and a session answers its opener alone.
//
// Every call is a stateless handler, so calls run at once on several
// tasks. Command calls touch no state of the actor; the session registry
// has its own lock (sessions_mu_), never held while a session's lock is
// taken or the other way round. Running commands and sessions hang on the
// actor's lifetime: when it ends, their processes are killed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/shell/exec.h"
#include "pkg/exec/output.h"
#include "pkg/exec/safety/safety.h"
#include "pkg/actor/shell/session.h"
#include "pkg/actor/shell/vfs.h"
#include "pkg/util/confine.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/actor.h"

namespace quillnest::shell {

using exec::safety::CheckBashSafety;

inline constexpr std::string_view kActorType = "shell";
inline constexpr std::string_view kServiceName = "shell";

inline constexpr std::string_view kCallExec = "shell.exec";
inline constexpr std::string_view kCallBash = "shell.bash";
inline constexpr std::string_view kCallSessionOpen = "shell.session_open";
inline constexpr std::string_view kCallSessionWrite = "shell.session_write";
inline constexpr std::string_view kCallSessionResize = "shell.session_resize";
inline constexpr std::string_view kCallSessionClose = "shell.session_close";
inline constexpr std::string_view kCallSessionsCloseByPath = "shell.sessions_close_by_path";
inline constexpr std::string_view kCallSessionFetch = "shell.session_fetch";
inline constexpr std::string_view kEventSessionOutput = "shell.session_output";

inline constexpr std::string_view kErrSessionIDRequired = "sessionId required";
inline constexpr std::string_view kErrPathRequired = "shell.sessions_close_by_path: path required";

struct Options {
  // Sessions skip the pseudo-terminal and use pipes.
  bool force_pipe_sessions = false;
  // The shell to run command lines and sessions with; util::DetectShellInfo
  // when empty.
  std::function<util::ShellInfo()> detect_shell;
  // The calling agent's roots; empty: asked of the workspace and the
  // agent's project at each command.
  std::function<zarvo::base::Result<std::vector<std::string>>(const wendrel::actor::PureContextPtr&)> agent_roots;
};

class Actor final : public wendrel::actor::Base {
 public:
  explicit Actor(Options options = {});
  ~Actor() override;

  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Closes every session without waiting for the processes.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  std::string Type() const override { return std::string(kActorType); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

wendrel::actor::ActorPtr NewActor();

}  // namespace quillnest::shell
