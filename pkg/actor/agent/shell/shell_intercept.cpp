// Shell commands answered by the project's file calls.
#include "pkg/actor/agent/shell/shell_intercept.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/actor/agent/shell/shell_reply.h"
#include "pkg/actor/agent/shell/shell_words.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "pkg/flagparse/flagparse.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::shell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

struct InterceptExecIn {
  std::string Command;
  std::vector<std::string> Args;
  std::string Dir;
  zs::Int Timeout;
  bool Confirm = false;
};
ZARVO_RECORD(InterceptExecIn, "agent", ZARVO_FIELD(Command, "Command", ""), ZARVO_FIELD(Args, "Args", ""),
             ZARVO_FIELD(Dir, "Dir", ""), ZARVO_FIELD(Timeout, "Timeout", ""), ZARVO_FIELD(Confirm, "Confirm", ""));

struct InterceptBashIn {
  std::string Command;
  std::vector<std::string> Args;
  std::string Dir;
  zs::Int Timeout;
};
ZARVO_RECORD(InterceptBashIn, "agent", ZARVO_FIELD(Command, "Command", ""), ZARVO_FIELD(Args, "Args", ""),
             ZARVO_FIELD(Dir, "Dir", ""), ZARVO_FIELD(Timeout, "Timeout", ""));

struct InterceptExecOut {
  std::string Stdout;
  std::string Stderr;
  zs::Int ExitCode;
};
ZARVO_RECORD(InterceptExecOut, "agent", ZARVO_FIELD(Stdout, "Stdout", ""), ZARVO_FIELD(Stderr, "Stderr", ""),
             ZARVO_FIELD(ExitCode, "ExitCode", ""));

struct InterceptRmReq {
  std::string Path;
  bool Recursive = false;
  bool Confirm = false;
  bool Force = false;
};
ZARVO_RECORD(InterceptRmReq, "agent", ZARVO_FIELD(Path, "Path", ""), ZARVO_FIELD(Recursive, "Recursive", ""),
             ZARVO_FIELD(Confirm, "Confirm", ""), ZARVO_FIELD(Force, "Force", ""));

// grep's options as the project call takes them. -E is read and dropped:
// the call's patterns are one syntax. A third positional word lands in
// Surplus, which marks a line the call does not serve.
struct InterceptGrepReq {
  std::string Pattern;
  std::string Path;
  std::int32_t Depth = 0;
  bool Ignore_case = false;
  bool Invert_match = false;
  bool Word_regexp = false;
  std::int32_t Context = 0;
  std::int32_t Before_context = 0;
  std::int32_t After_context = 0;
  std::string Glob;
  std::int32_t Head_limit = 0;
  std::string Output_mode;
  bool Multiline = false;
  bool Extended = false;
  std::string Surplus;
};
ZARVO_RECORD(InterceptGrepReq, "agent", ZARVO_FIELD(Pattern, "Pattern", ""), ZARVO_FIELD(Path, "Path", ""),
             ZARVO_FIELD(Depth, "Depth", R"(flag:"d,depth")"),
             ZARVO_FIELD(Ignore_case, "Ignore_case", R"(flag:"i,ignore-case")"),
             ZARVO_FIELD(Invert_match, "Invert_match", R"(flag:"v,invert-match")"),
             ZARVO_FIELD(Word_regexp, "Word_regexp", R"(flag:"w,word-regexp")"),
             ZARVO_FIELD(Context, "Context", R"(flag:"C,context")"),
             ZARVO_FIELD(Before_context, "Before_context", R"(flag:"B,before-context")"),
             ZARVO_FIELD(After_context, "After_context", R"(flag:"A,after-context")"),
             ZARVO_FIELD(Glob, "Glob", R"(flag:"glob,include")"),
             ZARVO_FIELD(Head_limit, "Head_limit", R"(flag:"head-limit")"),
             ZARVO_FIELD(Output_mode, "Output_mode", R"(flag:"output-mode")"),
             ZARVO_FIELD(Multiline, "Multiline", R"(flag:"multiline")"),
             ZARVO_FIELD(Extended, "Extended", R"(json:"-" flag:"E,extended-regexp")"),
             ZARVO_FIELD(Surplus, "Surplus", R"(json:"-")"));

struct InterceptListReq {
  std::string Path;
  bool All = false;
};
ZARVO_RECORD(InterceptListReq, "agent", ZARVO_FIELD(Path, "Path", ""), ZARVO_FIELD(All, "All", ""));

struct InterceptGlobReq {
  std::string Pattern;
  std::string Path;
};
ZARVO_RECORD(InterceptGlobReq, "agent", ZARVO_FIELD(Pattern, "Pattern", ""), ZARVO_FIELD(Path, "Path", ""));

// Each builder also says whether the line is one its call fully serves.
template <class T>
struct Built {
  T req;
  bool simple = true;
};

template <class T>
std::string ShellMarshal(const T& value) {
  auto text = zt::MarshalJSON(value);
  return text ? *text : std::string("{}");
}

// A path of the payload seen from the shell call's folder.
std::string FromDir(std::string_view dir, const std::string& path) {
  if (dir.empty()) return path;
  if (path.empty() || path == ".") return std::string(dir);
  if (path.starts_with('/')) return path;
  return util::NormalizePath(fmt::format("{}/{}", dir, path));
}

// True when the line holds shell syntax outside single quotes: operators,
// redirections, substitutions, globs, braces, home folders, comments.
bool HasShellSyntax(std::string_view line) {
  bool single = false;
  bool dbl = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (single) {
      single = c != '\'';
      continue;
    }
    if (dbl) {
      if (c == '\\' && i + 1 < line.size()) {
        ++i;
      } else if (c == '"') {
        dbl = false;
      } else if (c == '$' || c == '`') {
        return true;
      }
      continue;
    }
    if (c == '\'') {
      single = true;
    } else if (c == '"') {
      dbl = true;
    } else if (std::string_view("|&;<>`$*?(){}[]~#!\\\n").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The words after the command name.
std::vector<std::string> ArgsOf(const std::vector<std::string>& words) {
  return words.empty() ? std::vector<std::string>() : std::vector<std::string>(words.begin() + 1, words.end());
}

// rm's words as the flag parser reads them ("-R" is rm's other spelling
// of "-r"; "-f" is read and not used: the call always forces).
struct InterceptRmArgs {
  bool Recursive = false;
  bool RecursiveCapital = false;
  bool Force = false;
  std::string Path;
  std::string Surplus;
};
ZARVO_RECORD(InterceptRmArgs, "agent", ZARVO_FIELD(Recursive, "Recursive", R"(flag:"r,recursive")"),
             ZARVO_FIELD(RecursiveCapital, "RecursiveCapital", R"(flag:"R")"),
             ZARVO_FIELD(Force, "Force", R"(flag:"f,force")"), ZARVO_FIELD(Path, "Path", ""),
             ZARVO_FIELD(Surplus, "Surplus", ""));

// The call is made only when the parser's reading agrees with rm's own,
// which the safety check judged (one operand, the same word, the same
// recursion), so the removal that runs is the one that was judged; any
// other line goes to rm itself, behind the same check.
zb::Result<Built<InterceptRmReq>> RmRequest(const std::vector<std::string>& words) {
  const std::vector<std::string> args = ArgsOf(words);
  InterceptRmArgs parsed;
  if (auto st = flagparse::Parse(&parsed, args); !st) return zb::Fail(st.error());
  const RmOptions rm = ReadRmOptions(args);
  Built<InterceptRmReq> out;
  out.req.Path = parsed.Path;
  out.req.Recursive = parsed.Recursive || parsed.RecursiveCapital;
  out.req.Force = true;
  out.simple = rm.operands.size() == 1 && rm.operands.front() == parsed.Path && rm.recursive == out.req.Recursive;
  return out;
}

zb::Result<Built<InterceptGrepReq>> GrepRequest(const std::vector<std::string>& words) {
  Built<InterceptGrepReq> out;
  if (auto parsed = flagparse::Parse(&out.req, ArgsOf(words)); !parsed) return zb::Fail(parsed.error());
  out.simple = !out.req.Pattern.empty() && out.req.Surplus.empty();
  return out;
}

zb::Result<Built<InterceptListReq>> ListRequest(const std::vector<std::string>& words) {
  Built<InterceptListReq> out;
  out.req.Path = ".";
  bool path_taken = false;
  int paths = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      if (i + 1 < words.size()) {
        out.req.Path = words[i + 1];
        ++paths;
        if (i + 2 < words.size()) ++paths;
      }
      break;
    }
    if (w.empty() || w.front() != '-') {
      ++paths;
      if (!path_taken) out.req.Path = w;
      path_taken = true;
    } else if (w == "-a" || w == "--all" ||
               (w.size() >= 3 && !w.starts_with("--") && w.find('a', 1) != std::string::npos)) {
      out.req.All = true;
    }
  }
  out.simple = paths <= 1;
  return out;
}

zb::Result<Built<InterceptGlobReq>> FindRequest(const std::vector<std::string>& words) {
  Built<InterceptGlobReq> out;
  out.req.Path = ".";
  out.req.Pattern = "**/*";
  bool path_taken = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-name" || w == "-iname") {
      if (i + 1 >= words.size()) {
        out.simple = false;
        continue;
      }
      std::string p = words[++i];
      if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
      if (p.find('/') == std::string::npos) p = "**/" + p;
      out.req.Pattern = std::move(p);
      continue;
    }
    // Only the folder the command names, given before any test, is served;
    // other tests and actions (-type, -exec, -delete, ...) need find itself.
    if ((w.empty() || w.front() != '-') && !path_taken && i == 1) {
      out.req.Path = w;
      path_taken = true;
      continue;
    }
    out.simple = false;
  }
  return out;
}

template <class T>
zb::Result<std::string> ShellPayload(zb::Result<Built<T>> built) {
  if (!built) return zb::Fail(built.error());
  return ShellMarshal(built->req);
}

// The payload for the call standing in for `name`, its paths seen from
// `dir`; nullopt when the line is more than that call serves.
std::optional<zb::Result<std::string>> PlannedPayload(std::string_view name, const std::vector<std::string>& words,
                                                      std::string_view dir) {
  auto finish = [&](auto built) -> std::optional<zb::Result<std::string>> {
    if (!built) return zb::Result<std::string>(zb::Fail(built.error()));
    if (!built->simple) return std::nullopt;
    built->req.Path = FromDir(dir, built->req.Path);
    return zb::Result<std::string>(ShellMarshal(built->req));
  };
  if (name == "rm") return finish(RmRequest(words));
  if (name == "grep") return finish(GrepRequest(words));
  if (name == "ls") return finish(ListRequest(words));
  if (name == "find") return finish(FindRequest(words));
  return std::nullopt;
}

std::string_view ShellFirstField(std::string_view line) {
  std::size_t b = line.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  std::size_t e = line.find_first_of(" \t\r\n\v\f", b);
  return line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

InterceptPlan ReadyPlan(ShellReplyShape shape, std::string_view err, int code) {
  InterceptPlan plan;
  plan.shape = shape;
  plan.ready = ToolOutcome{WrapShellReply(shape, "", err, code), true};
  return plan;
}

// A recursive rm whose relative operand, seen from the call's folder,
// names a protected folder ("rm -r .." run in a top folder): the same
// check again over the operands as the folder sees them.
zb::Status CheckRmFromDir(const std::vector<std::string>& words, std::string_view dir) {
  if (dir.empty() || words.empty()) return {};
  const RmOptions rm = ReadRmOptions(ArgsOf(words));
  if (!rm.recursive) return {};
  std::vector<std::string> seen{"-r", "--"};
  for (const std::string& target : rm.operands) {
    const bool relative = target.find_first_of("/\\~$") != 0;
    seen.push_back(relative ? fmt::format("{}/{}", dir, target) : target);
  }
  return CheckBashSafety(words.front(), seen);
}

// The safety checks for one command as the program will receive it.
zb::Status CheckCommand(const std::vector<std::string>& words, std::string_view dir) {
  if (words.empty()) return {};
  if (auto st = CheckBashSafety(words.front(), ArgsOf(words)); !st) return st;
  return CheckRmFromDir(words, dir);
}

std::vector<std::string> WithCommand(std::string_view command, const std::vector<std::string>& args) {
  std::vector<std::string> words{std::string(command)};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

bool HasNameFlag(const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), "-name") != words.end() ||
         std::find(words.begin(), words.end(), "-iname") != words.end();
}

// The project call for the checked `words`, which `line` reads back into;
// nullopt leaves the command to the shell.
std::optional<InterceptPlan> PlanFor(ShellReplyShape shape, std::string_view name,
                                     const std::vector<std::string>& words, std::string_view line,
                                     std::string_view dir) {
  const std::string_view callable = InterceptCallableID(name);
  if (callable.empty() || HasShellSyntax(line)) return std::nullopt;
  std::optional<zb::Result<std::string>> payload = PlannedPayload(name, words, dir);
  if (!payload) return std::nullopt;
  if (!*payload) return ReadyPlan(shape, fmt::format("{}{}", kInterceptPrefix, payload->error().Text()), 1);
  InterceptPlan plan;
  plan.shape = shape;
  plan.callable_id = std::string(callable);
  plan.payload = std::move(**payload);
  return plan;
}

// A command line that the shell runs. Every simple command in it is
// checked as the shell will read its words; a line is taken over only when
// it is one simple command whose words the interception reads alike.
std::optional<InterceptPlan> PlanLine(ShellReplyShape shape, std::string_view line, std::string_view dir) {
  const std::vector<std::vector<std::string>> commands = ShellLineCommands(line);
  for (const std::vector<std::string>& command : commands) {
    if (auto safe = CheckCommand(command, dir); !safe) return ReadyPlan(shape, safe.error().Text(), 126);
  }
  auto words = SplitArgs(line);
  if (!words) {
    // Not a line the shell runs either; a command that would have been
    // taken over says why.
    if (shape == ShellReplyShape::kExec) return std::nullopt;
    const std::string_view name = LastPathElement(ShellFirstField(line));
    if (InterceptCallableID(name).empty() || HasShellSyntax(line)) return std::nullopt;
    return ReadyPlan(shape, fmt::format("{}{}", kInterceptPrefix, words.error().Text()), 1);
  }
  if (words->empty() || commands.size() != 1 || commands.front() != *words) return std::nullopt;
  const std::string name(LastPathElement(words->front()));
  if (shape == ShellReplyShape::kExec && name == "find" && !HasNameFlag(*words)) return std::nullopt;
  return PlanFor(shape, name, *words, line, dir);
}

}  // namespace

std::string WrapShellExecStdout(std::string_view out, std::string_view err, int exit_code) {
  return ShellMarshal(InterceptExecOut{std::string(out), std::string(err), exit_code});
}

std::string WrapShellStdout(std::string_view out, std::string_view err, int exit_code) {
  ShellBashReply r;
  r.Stdout = out;
  r.Stderr = err;
  r.ExitCode = exit_code;
  return ShellMarshal(r);
}

std::string WrapShellReply(ShellReplyShape shape, std::string_view out, std::string_view err, int exit_code) {
  return shape == ShellReplyShape::kExec ? WrapShellExecStdout(out, err, exit_code)
                                         : WrapShellStdout(out, err, exit_code);
}

std::string ShellCommandString(std::string_view command, const std::vector<std::string>& args) {
  std::string out(command);
  for (const std::string& a : args) {
    out.push_back(' ');
    out += QuoteShellWord(a);
  }
  return out;
}

std::string ExtractCommandName(std::string_view command, const std::vector<std::string>& args) {
  if (command.empty()) return {};
  if (!args.empty()) return std::string(LastPathElement(command));
  auto words = SplitArgs(command);
  if (!words || words->empty()) return {};
  return std::string(LastPathElement(words->front()));
}

std::vector<std::string> ShellArgs(std::string_view command, const std::vector<std::string>& args) {
  if (!args.empty()) return args;
  auto words = SplitArgs(command);
  if (!words || words->empty()) return {};
  return std::vector<std::string>(words->begin() + 1, words->end());
}

bool HasFindNameFlag(std::string_view line) {
  auto words = SplitArgs(line);
  if (!words) return false;
  for (const std::string& w : *words) {
    if (w == "-name" || w == "-iname") return true;
  }
  return false;
}

template <class Request>
zb::Result<std::string> PayloadOfLine(std::string_view line, Request request) {
  auto words = SplitArgs(line);
  if (!words) return zb::Fail(words.error());
  return ShellPayload(request(*words));
}

zb::Result<std::string> BuildRmPayload(std::string_view line) { return PayloadOfLine(line, RmRequest); }
zb::Result<std::string> BuildGrepPayload(std::string_view line) { return PayloadOfLine(line, GrepRequest); }
zb::Result<std::string> BuildListPayload(std::string_view line) { return PayloadOfLine(line, ListRequest); }
zb::Result<std::string> BuildFindPayload(std::string_view line) { return PayloadOfLine(line, FindRequest); }

std::string_view InterceptCallableID(std::string_view command_name) {
  if (command_name == "rm") return kCallProjectRm;
  if (command_name == "grep") return kCallProjectGrep;
  if (command_name == "ls") return kCallProjectList;
  if (command_name == "find") return kCallProjectGlob;
  return {};
}

std::optional<InterceptPlan> PlanShellIntercept(const tools::PendingToolCall& call) {
  if (call.CallableID == kCallShellExec) {
    InterceptExecIn in;
    if (!zt::UnmarshalJSON(call.Input, in)) return std::nullopt;
    if (in.Command.empty()) return std::nullopt;
    // Without Args the Command is a line for the shell.
    if (in.Args.empty()) return PlanLine(ShellReplyShape::kExec, in.Command, in.Dir);
    // With Args the program gets them as they stand: no shell reads them.
    // The safety check holds for every such command, taken over or not.
    const std::vector<std::string> words = WithCommand(in.Command, in.Args);
    if (auto safe = CheckCommand(words, in.Dir); !safe) {
      return ReadyPlan(ShellReplyShape::kExec, safe.error().Text(), 126);
    }
    const std::string name(LastPathElement(in.Command));
    // The interception also reads the line (for shell syntax); it takes the
    // call over only when the line reads back into the very words that
    // were checked.
    const std::string line = ShellCommandString(in.Command, in.Args);
    auto back = SplitArgs(line);
    if (!back || *back != words) return std::nullopt;
    if (name == "find" && !HasNameFlag(words)) return std::nullopt;
    return PlanFor(ShellReplyShape::kExec, name, words, line, in.Dir);
  }
  if (call.CallableID == kCallShellBash) {
    InterceptBashIn in;
    if (!zt::UnmarshalJSON(call.Input, in) || in.Command.empty()) {
      return std::nullopt;
    }
    // With Args the Command is the program and gets them as they stand;
    // such a call is the shell's business, once it has passed the check.
    if (!in.Args.empty()) {
      if (auto safe = CheckCommand(WithCommand(in.Command, in.Args), in.Dir); !safe) {
        return ReadyPlan(ShellReplyShape::kBash, safe.error().Text(), 126);
      }
      return std::nullopt;
    }
    return PlanLine(ShellReplyShape::kBash, in.Command, in.Dir);
  }
  return std::nullopt;
}

std::string ConvertInterceptResult(const zs::Any& reply, std::string_view callable_id) {
  if (auto rendered = tools::RenderReply(reply, callable_id)) return std::move(*rendered);
  if (reply.IsNil()) return "null";
  if (const auto* s = reply.Get<std::string>()) return *s;
  if (const auto* b = reply.Get<zs::Bytes>()) return b->str();
  if (const auto* r = reply.Get<zs::RawJSON>()) return r->text();
  auto text = zt::MarshalJSON(reply.Type(), reply.Data());
  if (!text) return fmt::format("{{error: {}}}", text.error().Text());
  return *text;
}

ToolOutcome RunShellIntercept(const wendrel::concurrency::ContextPtr& ctx, const wendrel::actor::PlannerPtr& planner,
                              const wendrel::actor::RefPtr& project, const InterceptPlan& plan, zs::Any* reply) {
  if (plan.ready) return *plan.ready;
  if (project == nullptr || planner == nullptr) {
    return {WrapShellReply(plan.shape, "", fmt::format("service {} not available", zb::Quote(kProjectService)), 1),
            true};
  }
  zb::Result<zs::Any> answer = planner->Call(ctx, project, plan.callable_id, zs::Any(zs::Bytes(plan.payload))).Await();
  if (!answer) {
    return {WrapShellReply(plan.shape, "", fmt::format("{}: {}", plan.callable_id, answer.error().Text()), 1), true};
  }
  std::string out = ConvertInterceptResult(*answer, plan.callable_id);
  if (reply != nullptr) *reply = std::move(*answer);
  return {WrapShellReply(plan.shape, out, "", 0), false};
}

}  // namespace quillnest::agent::shell
