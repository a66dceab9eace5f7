// Simple file commands sent through the shell tools ("rm", "grep", "ls",
// "find") are answered by the project actor's own file calls instead, and
// the reply is wrapped in the shape of a shell reply, so the model reads
// standard output, standard error and an exit code as from a shell.
//
// Only a simple single command is taken over: one command with no shell
// syntax around it (pipes, "&&", ";", redirections, substitutions), at most
// the paths its project call can serve, and for "find" nothing but a start
// folder and a name pattern. Anything else goes to the shell, which does
// what the command says. "project.shell_exec" is never taken over.
//
// Taking a call over has two stages: PlanShellIntercept (pure) decides and
// builds the project call, RunShellIntercept makes it, so that the router
// can read the file first and record what the call changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::shell {

inline constexpr std::string_view kCallShellExec = "shell.exec";
inline constexpr std::string_view kCallShellBash = "shell.bash";
inline constexpr std::string_view kCallProjectShellExec = "project.shell_exec";
inline constexpr std::string_view kCallProjectRm = "project.rm";
inline constexpr std::string_view kCallProjectGrep = "project.grep";
inline constexpr std::string_view kCallProjectList = "project.list";
inline constexpr std::string_view kCallProjectGlob = "project.glob";
inline constexpr std::string_view kInterceptPrefix = "intercept: ";
inline constexpr std::string_view kProjectService = "project";

// The text of a tool result and whether it is an error.
struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

// The reply shape of the shell tool that was called.
enum class ShellReplyShape { kExec, kBash };

// JSON of a "shell.exec" reply: Stdout, Stderr, ExitCode.
std::string WrapShellExecStdout(std::string_view out, std::string_view err, int exit_code);
// JSON of a "shell.bash" reply: Stdout, Stderr, ExitCode (its other members
// are written only when set, and are never set here).
std::string WrapShellStdout(std::string_view out, std::string_view err, int exit_code);
std::string WrapShellReply(ShellReplyShape shape, std::string_view out, std::string_view err, int exit_code);

// "shell.exec" command lines: the Command followed by the Args, each
// argument as QuoteShellWord writes it, so that SplitArgs reads the
// arguments back as they were (an empty one excepted).
std::string ShellCommandString(std::string_view command, const std::vector<std::string>& args);
// The command's name: the last path element of Command (with Args) or of
// its first word; empty when there is none.
std::string ExtractCommandName(std::string_view command, const std::vector<std::string>& args);
// Args, or the words of Command after the first.
std::vector<std::string> ShellArgs(std::string_view command, const std::vector<std::string>& args);
bool HasFindNameFlag(std::string_view line);

// The project call standing in for a command line, built from its words;
// the payload is the call's JSON. Errors are the parser's.
zarvo::base::Result<std::string> BuildRmPayload(std::string_view line);
zarvo::base::Result<std::string> BuildGrepPayload(std::string_view line);
zarvo::base::Result<std::string> BuildListPayload(std::string_view line);
zarvo::base::Result<std::string> BuildFindPayload(std::string_view line);

// The project call id for a command name, or empty.
std::string_view InterceptCallableID(std::string_view command_name);

// A shell call taken over: either the project call to make, or a result
// that stands without one (a refused command, a line that did not parse).
struct InterceptPlan {
  ShellReplyShape shape = ShellReplyShape::kExec;
  std::string callable_id;
  std::string payload;
  std::optional<ToolOutcome> ready;
};

// Both shell tools are checked first, taken over or not: every command of a
// line for the shell (as the shell reads its words), or the program with its
// Args, passes CheckBashSafety, and a recursive rm also with its relative
// operands seen from "Dir"; a refusal is a ready result with exit code 126.
// nullopt: the call is not taken over and goes on to the shell. Relative
// paths of the payload are resolved against the call's "Dir".
std::optional<InterceptPlan> PlanShellIntercept(const tools::PendingToolCall& call);

// Makes the planned project call on `project` (null: not available) under
// `ctx` and wraps its answer. `reply` receives the call's value.
ToolOutcome RunShellIntercept(const wendrel::concurrency::ContextPtr& ctx, const wendrel::actor::PlannerPtr& planner,
                              const wendrel::actor::RefPtr& project, const InterceptPlan& plan,
                              zarvo::schema::Any* reply = nullptr);

// A reply as text: the text rendering of its record when there is one and
// it succeeds (JSON bytes decoded first into the reply record of
// `callable_id`), else a text or byte value itself, otherwise its JSON.
std::string ConvertInterceptResult(const zarvo::schema::Any& reply, std::string_view callable_id = {});

}  // namespace quillnest::agent::shell
