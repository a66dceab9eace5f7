// The slash command registry, the parser and the five built-in commands.
#include "pkg/slashcmd/slashcmd.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::slashcmd {

namespace {

constexpr std::string_view kFmtUnknown = "Unknown command: /{}. Type /help for available commands.";
constexpr std::string_view kFmtDuplicate = "slashcmd: duplicate command {}";
constexpr std::string_view kHelpHeader = "Available commands:\n\n";
constexpr std::string_view kNoMessagesToCompact = "No messages to compact.";
constexpr std::string_view kNoMessagesToRecompact = "No messages to recompact.";
constexpr std::string_view kNoSummariesToRecompact = "No existing summaries to recompact.";

using Registry = std::map<std::string, std::unique_ptr<Command>, std::less<>>;

// A built-in command: fixed name and help, and a function deciding the answer.
class Builtin final : public Command {
 public:
  using Run = Result (*)(const AgentState& state);
  // Name and help are kept as views without a copy, so they must outlive the command. The string
  // literals passed in Commands do.
  Builtin(std::string_view name, std::string_view help, Run run) : name_(name), help_(help), run_(run) {}

  // The environment and the arguments are ignored, so "/compact now" does the same as "/compact".
  Result Execute(const Env& /*env*/, const AgentState& state, std::string_view /*args*/) const override {
    return run_(state);
  }
  std::string_view Name() const override { return name_; }
  std::string_view ShortHelp() const override { return help_; }

 private:
  std::string_view name_;
  std::string_view help_;
  Run run_;
};

Result Say(std::string text) {
  Result r;
  r.Text = std::move(text);
  return r;
}

// Shared by clear and dream, which give an empty answer whatever the state is.
Result Empty(const AgentState&) { return {}; }

// Text is returned only when there is nothing to compact; otherwise the result is empty and the
// state is left untouched.
Result Compact(const AgentState& state) {
  if (!state.RawSession || state.RawSession->MessageCount == 0) return Say(std::string(kNoMessagesToCompact));
  return {};
}

Result Recompact(const AgentState& state) {
  // This test must come first: it also guards the access to RawSession below. A session without
  // messages gets this text even if it has no summaries either.
  if (!state.RawSession || state.RawSession->MessageCount == 0) return Say(std::string(kNoMessagesToRecompact));
  if (state.RawSession->SummarySegments == 0) return Say(std::string(kNoSummariesToRecompact));
  return {};
}

Result Help(const AgentState&) {
  std::string text(kHelpHeader);
  for (const Command* c : All()) {
    // Names are padded to 12 characters so the help texts line up. A longer name is not cut; it
    // pushes its own help text to the right.
    fmt::format_to(std::back_inserter(text), "  /{:<12} {}\n", c->Name(), c->ShortHelp());
  }
  return Say(std::move(text));
}

// A duplicate name stops the whole process, so a registered command is never silently replaced.
void Add(Registry& r, std::unique_ptr<Command> command) {
  // The key is copied before the command is moved into the map, so it does not depend on the view
  // that Name returns.
  std::string name(command->Name());
  if (r.contains(name)) {
    std::fprintf(stderr, "%s\n", fmt::format(kFmtDuplicate, zarvo::base::Quote(name)).c_str());
    std::abort();
  }
  r.emplace(std::move(name), std::move(command));
}

// The built-ins are added once, on first use, so they are in place before Register can add
// anything, and registering another "help" aborts. Help comes back here through All; that works
// because set-up stores only its address and does not call it.
Registry& Commands() {
  static zarvo::base::NoDestructor<Registry> registry([] {
    Registry r;
    Add(r, std::make_unique<Builtin>("clear", "Clear the agent conversation history", &Empty));
    Add(r, std::make_unique<Builtin>("compact", "Manually compress context to free up context window space", &Compact));
    Add(r, std::make_unique<Builtin>("dream", "Trigger memory consolidation (merge and promote memory nodes)", &Empty));
    Add(r, std::make_unique<Builtin>("help", "Show available slash commands", &Help));
    Add(r,
        std::make_unique<Builtin>("recompact", "Discard previous summaries and re-compact from scratch", &Recompact));
    return r;
  }());
  return *registry;
}

}  // namespace

Command::~Command() = default;

std::optional<ParsedCommand> Parse(std::string_view text) {
  // The slash must be the very first character: " /help" and "//help" are both ordinary text.
  if (text.empty() || text.front() != '/' || text.starts_with("//")) return std::nullopt;
  // Blanks after the slash are dropped, so "/ help" still names "help", and a slash with only
  // blanks is no command.
  std::string_view body = zarvo::base::TrimSpace(text.substr(1));
  if (body.empty()) return std::nullopt;
  ParsedCommand cmd;
  cmd.Raw = std::string(text);
  // The name ends at the first space: "/a  b c" gives the name "a" and the arguments "b c".
  if (auto blank = body.find(' '); blank != std::string_view::npos) {
    cmd.Name = std::string(body.substr(0, blank));
    cmd.Args = std::string(zarvo::base::TrimSpace(body.substr(blank + 1)));
  } else {
    cmd.Name = std::string(body);
  }
  return cmd;
}

Dispatched Dispatch(const Env& env, const std::optional<SessionSnapshot>& session,
                    const std::optional<RawSessionSnapshot>& raw_session, std::string_view model,
                    std::string_view text) {
  std::optional<ParsedCommand> cmd = Parse(text);
  if (!cmd) return {};
  if (const Command* c = Lookup(cmd->Name)) {
    AgentState state{session, raw_session, std::string(model)};
    return {c->Execute(env, state, cmd->Args), true};
  }
  // An unknown name still counts as handled and gets an answer. Names match exactly, so "/Help"
  // ends up here too.
  Result unknown;
  unknown.Text = fmt::format(kFmtUnknown, cmd->Name);
  unknown.NotFound = true;
  return {std::move(unknown), true};
}

void Register(std::unique_ptr<Command> command) { Add(Commands(), std::move(command)); }

// The registry keeps ownership. No entry is removed here, and adding to a std::map does not move
// the others, so the pointer stays good after later registrations.
const Command* Lookup(std::string_view name) {
  const Registry& r = Commands();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second.get();
}

std::vector<const Command*> All() {
  // The map is sorted by name, so the help listing is alphabetical whatever the order of
  // registration.
  std::vector<const Command*> out;
  for (const auto& [name, command] : Commands()) out.push_back(command.get());
  return out;
}

}  // namespace quillnest::slashcmd
