// The debug console's commands: a process-wide registry of named commands,
// filled while the program initialises, and a dispatcher that runs one by
// name and returns its text output. The built-ins are "help", "loglevel",
// "uptime" and "version".
//
// The registry may be read from any thread; a mutex keeps a registration
// made after start-up safe as well, though commands are expected to be
// registered during initialisation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::debugcmd {

// "debugcmd: unknown command"; the error for an unknown name wraps it.
extern const zarvo::base::Error& kErrUnknownCommand;

// The loglevel command's answer to any argument.
inline constexpr std::string_view kErrLoglevelQueryOnly =
    "loglevel is query-only: the runtime log level cannot be changed at runtime; run 'loglevel' with no arguments "
    "to query the current level";

class Command {
 public:
  virtual ~Command();
  virtual zarvo::base::Result<std::string> Exec(const wendrel::concurrency::ContextPtr& ctx,
                                                const std::vector<std::string>& args) const = 0;
  // The key under which the command is registered and called.
  virtual std::string Name() const = 0;
  // One line of description.
  virtual std::string ShortHelp() const = 0;
};

using CommandPtr = std::shared_ptr<const Command>;

// Adds `command` under its name. A name taken twice is a programming error:
// the program stops with "debugcmd: duplicate command <quoted name>".
void Register(CommandPtr command);

// Every registered command, by name in ascending byte order.
std::vector<CommandPtr> All();

// Runs the command registered under exactly `name` (letter case counts)
// with the same context and arguments. An unknown name fails with
// "debugcmd: unknown command: <quoted name>", which wraps kErrUnknownCommand.
zarvo::base::Result<std::string> Dispatch(const wendrel::concurrency::ContextPtr& ctx, std::string_view name,
                                          const std::vector<std::string>& args);

// The uptime text for `seconds` rounded to whole seconds: 0s, 42s, 1m0s,
// 1h0m5s, 49h12m3s.
std::string FormatUptime(double seconds);

}  // namespace quillnest::debugcmd
