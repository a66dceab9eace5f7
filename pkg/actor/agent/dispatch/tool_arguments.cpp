// Argument checks and repair, the raw call form and the compaction threshold.
#include "pkg/actor/agent/dispatch/tool_arguments.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::agent::dispatch {
// Parses the whole text only for its error code and discards the value. Anything after the first
// complete value counts as an error too.
bool IsValidJSON(std::string_view text) {
  boost::json::parse_options options;
  // The library's default limit is 32 levels, which would report deeper but well-formed arguments
  // as invalid.
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  // The parsed value takes its memory from here and must not outlive it; the value is a temporary
  // that is gone before the function returns.
  boost::json::monotonic_resource mr;
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, &mr, options);
  return !ec;
}

std::string EscapeRawControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside a string only an opening quote matters. Raw tabs and line feeds there are legal JSON
    // white space and must stay.
    if (!in_string) {
      out += c;
      if (c == '"') in_string = true;
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"':
        out += c;
        in_string = false;
        break;
      // Taking both bytes at once keeps an escaped quote from ending the string, which would flip
      // in_string for the rest of the text.
      case '\\':
        // An escape pair passes unchanged; a backslash at the very end is dropped.
        if (i + 1 < text.size()) {
          out += c;
          out += text[++i];
        }
        break;
      default:
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare as
        // negative and be escaped as control bytes.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The order matters: valid input leaves byte for byte, blank input is settled before any repair,
// and a repair counts only if it parses. Callers must read the outcome, since kBlank and
// kMalformed both carry "{}".
ArgumentCheck CheckToolArguments(std::string_view input) {
  if (IsValidJSON(input)) return {ArgumentCheck::Outcome::kValid, std::string(input)};
  if (zarvo::base::TrimSpace(input).empty()) return {ArgumentCheck::Outcome::kBlank, std::string(kEmptyArguments)};
  std::string repaired = EscapeRawControlChars(input);
  if (IsValidJSON(repaired)) return {ArgumentCheck::Outcome::kRepaired, std::move(repaired)};
  return {ArgumentCheck::Outcome::kMalformed, std::string(kEmptyArguments)};
}

// The arguments go in as a quoted string, not as nested JSON, so even malformed input leaves the
// outer object well formed.
std::string RawToolCallForm(std::string_view id, std::string_view name, std::string_view input) {
  return fmt::format(R"({{"id":{},"type":"function","function":{{"name":{},"arguments":{}}}}})", zarvo::base::Quote(id),
                     zarvo::base::Quote(name), zarvo::base::Quote(input));
}

domain::OracleReportDiagnosticReq MalformedArgsDiagnostic(const MalformedCall& call) {
  domain::OracleReportDiagnosticReq d;
  d.Severity = "warning";
  d.Source = "tool_call";
  d.Message = fmt::format("Tool {} produced unrecoverable JSON arguments ({} bytes); call failed without executing",
                          call.llm_name, call.input.size());
  d.TurnID = call.turn_id;
  d.CallableID = call.callable_id;
  d.TargetService = call.service_name;
  d.ToolUseID = call.tool_use_id;
  // Only this quoted copy is cut; the message above gives the full size, so 5000 bytes are
  // reported as 5000 but quoted as 2000 and the mark.
  d.Input = call.input.size() > kDiagnosticInputBytes
                ? call.input.substr(0, kDiagnosticInputBytes) + std::string(kTruncatedMark)
                : call.input;
  if (call.input_unit) d.Unit = domain::ModelUnit{call.input_unit->Model, call.input_unit->Provider, ""};
  d.RawData = call.raw;
  return d;
}

// The first rule that applies decides: an earlier failure, then the live budget, then the policy.
// Each limit is exclusive, so a prompt exactly at it is not compacted.
bool ShouldCompactAfterDispatch(std::int64_t tokens, int compaction_failures, std::int64_t hook_budget,
                                std::int32_t context_window, const domain::CompactionPolicy* policy) {
  // After one failed automatic compaction the turn does not try again.
  if (compaction_failures > 0) return false;
  if (hook_budget > 0) return tokens > hook_budget;
  const std::int32_t window = context_window > 0 ? context_window : kDefaultContextWindow;
  // The products are 32-bit and wrap, as the stored settings are 32-bit.
  const auto wrap32 = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  std::int32_t threshold = 0;
  if (policy == nullptr || policy->TokenBudget <= 0) {
    // The default window gives 128000 * 65 / 100 = 83200. The wrap comes before the division: a
    // window of 40000000 makes the product negative, and the final test then answers no.
    threshold = wrap32(std::int64_t{window} * 65) / 100;
  } else if (policy->BudgetMode == "percentage") {
    threshold = wrap32(std::int64_t{window} * policy->TokenBudget) / 100;
  } else {
    threshold = policy->TokenBudget;
  }
  return threshold > 0 && tokens > threshold;
}

}  // namespace quillnest::agent::dispatch
