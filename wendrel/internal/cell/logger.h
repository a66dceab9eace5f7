// The runtime's own logger: what an actor's context hands out when no other
// logger was configured, and what the application container logs with.
//
// Each line becomes either one call of the log hook (which hands it to the
// system's log store) or, without a hook, one plain text line on the
// process's standard log output (standard error). A line the hook's level
// check refuses is dropped before anything of it is built:
//
//   <level> <file:line> [<prefix>] <message> <key>=<value> ...
//
// The caller's position comes from std::source_location; its file is shown
// relative to the source tree's root (the directory holding the build's
// presets file), or as "<dir>/<file>" when no such root is found.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::cell {

// The regular file that marks the root of the source tree.
inline constexpr std::string_view kModuleManifest = "CMakePresets.json";

class DefaultLogger final : public actor::Logger {
 public:
  // `prefix` is shown in brackets on plain lines (none when empty); with a
  // `hook` every entry goes to the hook instead. `enabled` tells which
  // levels the hook keeps; without it, every level is kept.
  DefaultLogger(std::string prefix, actor::LogHook hook, actor::LogLevelCheck enabled = {});

  bool Enabled(std::string_view level) const override;

  void Debug(std::string_view message, const actor::LogArgs& keys_and_values = {},
             std::source_location at = std::source_location::current()) override;
  void Error(std::string_view message, const actor::LogArgs& keys_and_values = {},
             std::source_location at = std::source_location::current()) override;
  void Info(std::string_view message, const actor::LogArgs& keys_and_values = {},
            std::source_location at = std::source_location::current()) override;
  void Warn(std::string_view message, const actor::LogArgs& keys_and_values = {},
            std::source_location at = std::source_location::current()) override;

  // The common step of the four levels. Never fails; the hook is called
  // without any lock held, so it must accept concurrent calls.
  void Log(std::string_view level, std::string_view message, const actor::LogArgs& keys_and_values,
           const std::source_location& at);

 private:
  std::mutex mu_;  // keeps the plain lines of this logger whole
  const std::string prefix_;
  const actor::LogHook hook_;
  const actor::LogLevelCheck enabled_;
};

// A logger without prefix; `enabled` as for DefaultLogger.
actor::LoggerPtr NewDefaultLogger(actor::LogHook hook, actor::LogLevelCheck enabled = {});
// A logger whose plain lines carry `prefix` (an actor's id) in brackets.
actor::LoggerPtr NewPrefixedLogger(std::string prefix, actor::LogHook hook);

// The fields of alternating keys and values: a text key names its value, any
// other key is named "arg<i>" after its position, an unpaired last value too;
// a later duplicate key wins. Empty for an empty list.
actor::LogFields ParseArgs(const actor::LogArgs& keys_and_values);

// The "file:line" path of a source file: relative to its module root with
// forward slashes, else "<last dir>/<file>" (or "<file>" alone at the top).
// Module roots are looked up once per directory and cached process-wide.
std::string ShortFile(std::string_view path);

// The nearest directory at or above `dir` holding kModuleManifest as a
// regular file; empty when there is none.
std::string FindModuleRoot(std::string_view dir);

// A value in its plain text form, as log lines and "actor panic: %v" print
// it: texts as they are, numbers and booleans in their usual form, "<nil>"
// for nothing, lists as "[a b]", maps as "map[k:v]", records as "{a b}".
std::string PlainText(const zarvo::schema::Any& value);

}  // namespace wendrel::internal::cell
