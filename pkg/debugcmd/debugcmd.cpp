// The debug command registry, its dispatcher and the built-in commands.
#include "pkg/debugcmd/debugcmd.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "pkg/logging/entry.h"
#include "pkg/version/buildinfo.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::debugcmd {

namespace zb = zarvo::base;

const zb::Error& kErrUnknownCommand = *new zb::Error("debugcmd: unknown command");

namespace {

// Taken while the program initialises; uptime counts from here.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

struct Registry {
  std::mutex mu;
  std::map<std::string, CommandPtr, std::less<>> commands;  // guarded by mu; sorted by name
};

Registry& TheRegistry() {
  // Built on first use, so registrations from any other source's static
  // initialisers find it ready; never destroyed, so late readers do too.
  static zb::NoDestructor<Registry> registry;
  return *registry;
}

class HelpCommand final : public Command {
 public:
  zb::Result<std::string> Exec(const wendrel::concurrency::ContextPtr&,
                               const std::vector<std::string>&) const override {
    std::string out = "Available debug commands:\n\n";
    for (const CommandPtr& c : All()) out += fmt::format("  {:<12} {}\n", c->Name(), c->ShortHelp());
    return out;
  }
  std::string Name() const override { return "help"; }
  std::string ShortHelp() const override { return "List all debug commands"; }
};

class LoglevelCommand final : public Command {
 public:
  zb::Result<std::string> Exec(const wendrel::concurrency::ContextPtr&,
                               const std::vector<std::string>& args) const override {
    if (!args.empty()) return zb::Fail(std::string(kErrLoglevelQueryOnly));
    // The threshold of the log output the stores capture, which nothing
    // changes while the program runs.
    std::string_view level = logging::kLevelError;
    for (std::string_view candidate : {logging::kLevelDebug, logging::kLevelInfo, logging::kLevelWarn}) {
      if (logging::LevelEnabled(logging::kLevelInfo, candidate)) {
        level = candidate;
        break;
      }
    }
    return fmt::format("current log level: {}", level);
  }
  std::string Name() const override { return "loglevel"; }
  std::string ShortHelp() const override {
    return "Show current log level (query-only; runtime level is not adjustable)";
  }
};

class UptimeCommand final : public Command {
 public:
  zb::Result<std::string> Exec(const wendrel::concurrency::ContextPtr&,
                               const std::vector<std::string>&) const override {
    const std::chrono::duration<double> up = std::chrono::steady_clock::now() - kStart;
    return "up " + FormatUptime(up.count());
  }
  std::string Name() const override { return "uptime"; }
  std::string ShortHelp() const override { return "Show process uptime"; }
};

class VersionCommand final : public Command {
 public:
  zb::Result<std::string> Exec(const wendrel::concurrency::ContextPtr&,
                               const std::vector<std::string>&) const override {
    return version::LocalVersion();
  }
  std::string Name() const override { return "version"; }
  std::string ShortHelp() const override { return "Show quillnest version"; }
};

// The built-ins join the registry while the program initialises.
const bool kBuiltinsRegistered = [] {
  Register(std::make_shared<HelpCommand>());
  Register(std::make_shared<LoglevelCommand>());
  Register(std::make_shared<UptimeCommand>());
  Register(std::make_shared<VersionCommand>());
  return true;
}();

}  // namespace

Command::~Command() = default;

void Register(CommandPtr command) {
  Registry& r = TheRegistry();
  std::string name = command->Name();
  std::lock_guard lock(r.mu);
  if (!r.commands.emplace(name, std::move(command)).second) {
    std::fprintf(stderr, "debugcmd: duplicate command %s\n", zb::Quote(name).c_str());
    std::abort();
  }
}

std::vector<CommandPtr> All() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<CommandPtr> out;
  out.reserve(r.commands.size());
  for (const auto& [name, command] : r.commands) out.push_back(command);
  return out;
}

zb::Result<std::string> Dispatch(const wendrel::concurrency::ContextPtr& ctx, std::string_view name,
                                 const std::vector<std::string>& args) {
  CommandPtr command;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    if (auto it = r.commands.find(name); it != r.commands.end()) command = it->second;
  }
  if (!command) return zb::Fail(zb::Wrapf(kErrUnknownCommand, "{}: {}", kErrUnknownCommand.Text(), zb::Quote(name)));
  return command->Exec(ctx, args);
}

std::string FormatUptime(double seconds) {
  // Halves round up, as whole seconds are shown.
  const long long total = static_cast<long long>(std::floor(seconds + 0.5));
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace quillnest::debugcmd
