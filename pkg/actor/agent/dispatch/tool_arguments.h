// Turning a model's answer into the assistant message: tool-call arguments
// checked and repaired (models sometimes write raw control bytes inside JSON
// strings), the raw form kept for diagnostics, the report of arguments that
// cannot be repaired, and the test whether the context must be compacted
// before the tools run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/oracle.h"

namespace quillnest::agent::dispatch {

inline constexpr std::string_view kEmptyArguments = "{}";
// Inputs quoted in a diagnostic keep this many bytes and the mark.
inline constexpr std::size_t kDiagnosticInputBytes = 2000;
inline constexpr std::string_view kTruncatedMark = "... [truncated]";
inline constexpr std::int32_t kDefaultContextWindow = 128000;

// Log texts of the argument repair.
inline constexpr std::string_view kLogArgsRepaired =
    "turnEngine: repaired tool_call arguments containing raw control bytes";
inline constexpr std::string_view kLogArgsMalformed =
    "turnEngine: tool_call arguments malformed beyond repair; failing call without executing";

// Whether `text` is one complete JSON value (bytes inside strings are not
// checked as UTF-8).
bool IsValidJSON(std::string_view text);

// Escapes tab, line feed, carriage return and other bytes below 0x20 that
// stand raw inside JSON strings; changes nothing outside strings.
std::string EscapeRawControlChars(std::string_view text);

// The outcome of checking one call's arguments.
struct ArgumentCheck {
  enum class Outcome {
    kValid,      // unchanged
    kBlank,      // empty or white space: "{}"
    kRepaired,   // control bytes escaped (worth a warning)
    kMalformed,  // beyond repair: "{}", the call fails without running
  };
  Outcome outcome = Outcome::kValid;
  std::string input;  // what the call carries on
};
ArgumentCheck CheckToolArguments(std::string_view input);

// {"id":..,"type":"function","function":{"name":..,"arguments":..}} with
// each value a quoted JSON string.
std::string RawToolCallForm(std::string_view id, std::string_view name, std::string_view input);

// Everything the warning diagnostic of unrepairable arguments names.
struct MalformedCall {
  std::string turn_id;
  std::string tool_use_id;
  std::string llm_name;
  std::string callable_id;
  std::string service_name;
  std::string input;                            // as received
  std::string raw;                              // RawToolCallForm
  std::optional<domain::ModelUnit> input_unit;  // the turn's input unit
};
domain::OracleReportDiagnosticReq MalformedArgsDiagnostic(const MalformedCall& call);

// Whether a prompt of `tokens` input tokens must be compacted before the
// tools run. `hook_budget` is the live token budget (0 or less: none).
bool ShouldCompactAfterDispatch(std::int64_t tokens, int compaction_failures, std::int64_t hook_budget,
                                std::int32_t context_window, const domain::CompactionPolicy* policy);

}  // namespace quillnest::agent::dispatch
