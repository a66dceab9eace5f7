// The closing call of a task card: instruction, call choice and argument
// check.
#include "pkg/actor/agent/dispatch/forced_io.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/protocol/request_layout.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::dispatch {
namespace {

namespace zb = zarvo::base;
namespace zt = zarvo::transport;

}  // namespace

// Words the demand for a closing call, picks the single acceptable call out of the model's answer,
// and turns that call's arguments into the JSON to send. ForcedIOPendingCall and
// ValidateForcedIOInput are separate steps: the first looks at count, malformed flag and name, the
// second at the argument text alone, with a layout that may be null. Failures come back as error
// values worded from the header's formats, not as exceptions raised here. The last two functions
// word the error of a failed callable and the one that names the card. No state is kept between
// calls.
std::string ForcedIOInstructionText(const ForcedIOContract& c) {
  std::string out = fmt::format(
      "[Turn-end IO contract] Task card \"{}\" requires a final tool call before this turn ends: call tool \"{}\" "
      "(callable \"{}\") with arguments that satisfy its schema. This call is forced; your only job now is to "
      "produce the arguments.",
      c.card_id, c.tool.Name, c.callable);
  if (!c.description.empty()) out += "\nContract description: " + c.description;
  return out;
}

// Compares whole names in lower case, with no partial matching. For a callable
// "project.report_submit" the accepted names are the tool's own name, "project.report_submit",
// "project_report_submit" and "report_submit", while "report" is refused.
bool ForcedIONameMatches(std::string_view llm_name, const domain::ToolSpec& tool) {
  const std::string name = zb::ToLowerAscii(llm_name);
  const std::string callable = zb::ToLowerAscii(tool.CallableID);
  std::string underscored = callable;
  std::replace(underscored.begin(), underscored.end(), '.', '_');
  const std::size_t dot = callable.rfind('.');
  // A callable without a dot serves as its own last segment, so this adds no further name.
  const std::string last = dot == std::string::npos ? callable : callable.substr(dot + 1);
  return name == zb::ToLowerAscii(tool.Name) || name == callable || name == underscored || name == last;
}

zb::Result<tools::PendingToolCall> ForcedIOPendingCall(std::span<const tools::PendingToolCall> calls,
                                                       const ForcedIOContract& contract) {
  // Must stay ahead of calls.front(), which is undefined on an empty span.
  if (calls.empty()) return zb::Fail(zb::Error(std::string(kErrForcedNoCall)));
  if (calls.size() > 1) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtForcedManyCalls), calls.size())));
  const tools::PendingToolCall& call = calls.front();
  // Tested before the name, so a call that is both malformed and wrongly named is reported as
  // malformed.
  if (call.MalformedArgs) return zb::Fail(zb::Error(std::string(kErrForcedMalformed)));
  if (!ForcedIONameMatches(call.LLMName, contract.tool)) {
    return zb::Fail(zb::Error(
        fmt::format(fmt::runtime(kFmtForcedWrongTool), zb::Quote(call.LLMName), zb::Quote(contract.tool.Name))));
  }
  return call;
}

std::string JoinForcedIOValidationErrors(std::span<const zb::Error> errors) {
  std::vector<std::string> texts;
  for (const zb::Error& e : errors) texts.push_back(e.Text());
  // Sorting makes the message independent of the order in which the problems were found.
  std::sort(texts.begin(), texts.end());
  return fmt::format("{}", fmt::join(texts, "; "));
}

zb::Result<std::string> ValidateForcedIOInput(const protocol::RequestLayout* layout, std::string_view arguments) {
  // The optional lets JSON null parse as "no payload". With a layout, null is then refused by the
  // layout checks; without one it passes through as it came.
  std::optional<protocol::RequestLayout::Payload> payload;
  if (zb::Status st = zt::UnmarshalJSON(arguments, payload); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kFmtForcedNotObject), st.error().Text()), st.error()));
  }
  // The original text is returned, so spacing and key order survive, but only after the parse
  // above has refused input such as "[1,2]".
  if (layout == nullptr) return std::string(arguments);
  protocol::RequestLayout::Normalized normalized = layout->Normalize(payload ? &*payload : nullptr);
  // Normalisation problems end the check here, so Validate only sees an object that normalised
  // without any.
  if (!normalized.problems.empty()) {
    return zb::Fail(
        zb::Error(fmt::format(fmt::runtime(kFmtForcedInvalid), JoinForcedIOValidationErrors(normalized.problems))));
  }
  // Points into `normalized`, which must therefore stay alive and unchanged until the encoding
  // below is done.
  const protocol::RequestLayout::Payload* checked = normalized.object ? &*normalized.object : nullptr;
  if (const auto problems = layout->Validate(checked); !problems.empty()) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtForcedInvalid), JoinForcedIOValidationErrors(problems))));
  }
  // Maps are written with their keys in ascending order.
  zb::Result<std::string> encoded = checked ? zt::MarshalJSON(*checked) : zb::Result<std::string>(std::string("null"));
  if (!encoded) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(kFmtForcedReencode), encoded.error().Text()), encoded.error()));
  }
  return std::move(*encoded);
}

zb::Error ForcedIOToolError(std::string_view callable, std::string_view result) {
  // A result of exactly 512 bytes stays whole and unmarked; one of 600 keeps its first 512 and
  // gains "...".
  std::string cut(result.substr(0, std::min(result.size(), kForcedErrorResultBytes)));
  if (result.size() > kForcedErrorResultBytes) cut += "...";
  return zb::Error(fmt::format(fmt::runtime(kFmtForcedToolFailed), callable, cut));
}

zb::Error ForcedIODispatchError(std::string_view card_id, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(kFmtForcedDispatch), zb::Quote(card_id), cause.Text()), cause);
}

}  // namespace quillnest::agent::dispatch
