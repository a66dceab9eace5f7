// Slash commands: chat messages that begin with a single "/" name a built-in
// command (clear, compact, dream, help, recompact). A command only decides
// what to answer; the agent's chat path performs the action itself when the
// answer is empty.
//
// The registry is filled while the program starts, before any agent runs,
// and only read afterwards, so it takes no lock. Commands keep no state.
#pragma once

#include <any>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::slashcmd {

struct TurnSnapshot {
  std::string ID;
  std::string Role;
  std::string UserInput;
  std::string State;
};

struct SessionSnapshot {
  std::vector<TurnSnapshot> Turns;
  std::int32_t ActiveHead = 0;
};

struct RawSessionSnapshot {
  std::int64_t MessageCount = 0;
  std::int32_t EstimatedTokens = 0;
  // The number of compaction summaries.
  std::int64_t SummarySegments = 0;
};

// What a command sees of the agent.
struct AgentState {
  std::optional<SessionSnapshot> Session;
  std::optional<RawSessionSnapshot> RawSession;
  std::string Model;  // the model of the agent's current unit
};

struct ParsedCommand {
  std::string Name;
  std::string Args;
  std::string Raw;  // the whole message as received
};

// A command's answer. An empty result tells the caller to perform the
// command's action itself.
struct Result {
  std::string Text;
  bool Continue = false;  // the message goes on as ordinary chat input
  std::optional<zarvo::base::Error> Err;
  bool NotFound = false;  // no command has that name
};

// The environment value is opaque here: the agent passes the cancellation
// context of its lifecycle, which no built-in command reads.
using Env = std::any;

class Command {
 public:
  virtual ~Command();
  virtual Result Execute(const Env& env, const AgentState& state, std::string_view args) const = 0;
  virtual std::string_view Name() const = 0;
  virtual std::string_view ShortHelp() const = 0;
};

// The command in `text`, or nullopt when the text is not one: empty, not
// starting with "/", starting with "//", or only a slash and white space.
// Only a blank separates the name (kept as written) from the arguments.
std::optional<ParsedCommand> Parse(std::string_view text);

struct Dispatched {
  Result result;
  bool handled = false;  // false: the text is ordinary chat input
};

// Runs the command a message names. A name no command has is handled with
// the "Unknown command" text and NotFound set.
Dispatched Dispatch(const Env& env, const std::optional<SessionSnapshot>& session,
                    const std::optional<RawSessionSnapshot>& raw_session, std::string_view model,
                    std::string_view text);

// Adds a command; only while the program starts. A name already taken stops
// the program: that can only be a defective build.
void Register(std::unique_ptr<Command> command);
// The command registered under `name`, or nullptr.
const Command* Lookup(std::string_view name);
// Every registered command, by name in byte order.
std::vector<const Command*> All();

}  // namespace quillnest::slashcmd
