// The Responses API's stream decoding: each data line's event becomes text,
// reasoning, function-call, usage, stop and done events, in order.
#include <fmt/format.h>

#include <boost/json/value.hpp>

#include <map>
#include <set>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/json_out.h"
#include "pkg/llmclient/internal/json_read.h"
#include "pkg/llmclient/internal/responses_stream.h"
#include "pkg/llmclient/responses.h"
#include "pkg/llmclient/schema.h"
#include "pkg/llmclient/telemetry.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient::internal {
namespace {

using zarvo::base::Error;

// Kind names are string constants, so each event owns its own copy; the caller fills in the other
// fields before sending it.
Event ResponsesEvent(std::string_view k) {
  Event e;
  e.kind = std::string(k);
  return e;
}

// With 100 input tokens, 30 of them cached, 10 output tokens and a total of 0, this gives input
// 70, cached 30, output 10 and total 110. Reasoning tokens are a breakdown of the output count and
// are not added to the total.
Usage ConvResponsesUsage(MemberReader& rd, const boost::json::object& u) {
  Usage out;
  out.input_tokens = rd.Int(u, "input_tokens");
  out.output_tokens = rd.Int(u, "output_tokens");
  out.total_tokens = rd.Int(u, "total_tokens");
  if (const auto* d = rd.Object(u, "input_tokens_details")) out.cache_read_input_tokens = rd.Int(*d, "cached_tokens");
  if (const auto* d = rd.Object(u, "output_tokens_details")) out.reasoning_tokens = rd.Int(*d, "reasoning_tokens");
  // The service counts cached prompt tokens inside its input count.
  if (out.cache_read_input_tokens > 0) {
    // The subtraction stops at zero, so an input count of 5 with 8 cached tokens gives 0 and not
    // -3.
    out.input_tokens = std::max<std::int64_t>(0, out.input_tokens - out.cache_read_input_tokens);
  }
  // This must follow the subtraction above: the cached tokens were just taken out of the input
  // count, so they are added back here exactly once. A nonzero total from the service is kept as
  // it came.
  if (out.total_tokens == 0) out.total_tokens = out.input_tokens + out.output_tokens + out.cache_read_input_tokens;
  return out;
}

// Holds the state of a single stream, so each stream needs its own decoder. The telemetry is kept
// by reference and must outlive it.
class ResponsesDecoder final : public SseDecoder {
 public:
  ResponsesDecoder(EventSink sink, TelemetryState& telemetry) : sink_(std::move(sink)), telemetry_(telemetry) {}

  // True asks for more lines; false means the stream is over, either because an error event was
  // sent or because the done event was.
  bool Line(std::string_view line) override {
    // Blank lines and "event:" lines are skipped, since the event type is read from the JSON
    // itself. Each data line must therefore hold one whole JSON event.
    if (!line.starts_with("data:")) return true;
    const std::string_view payload = zarvo::base::TrimSpace(line.substr(5));
    if (payload.empty()) return true;
    // The end-of-stream marker comes without the completion event only when
    // the answer was cut short, so it ends the stream as closed early.
    if (payload == "[DONE]") {
      // Sent without Fail, so the consumer sees an error event while the telemetry records no
      // error.
      SendError(ErrStreamClosedUnexpectedly);
      return false;
    }
    // Tells a finished answer apart from a failure: both stop the reading, but only a failure
    // sends an error event.
    bool final_payload = false;
    if (auto err = HandleEvent(payload, final_payload)) {
      Fail(*err);
      return false;
    }
    return !final_payload;
  }

  // A read error is recorded in the telemetry and sent; a plain end of the body is only sent as
  // closed early. Any other way of ending adds no event, because Line has then already sent the
  // last one.
  void Ended(const LinesEnd& end) override {
    if (end.how == LinesEnd::How::kError) Fail(*end.err);
    if (end.how == LinesEnd::How::kEOF) SendError(ErrStreamClosedUnexpectedly);
  }

 private:
  void SendError(const Error& err) {
    Event e = ResponsesEvent(kind::kError);
    e.err = err;
    sink_(std::move(e));
  }
  void Fail(const Error& err) {
    telemetry_.SetError(&err);
    SendError(err);
  }
  static Error DecodeError(std::string_view cause_text) {
    const Error cause{std::string(cause_text)};
    return Error::Wrap(fmt::format(fmt::runtime(msg::kResponsesDecodeEvent), cause.Text()), cause);
  }
  // The key a call is tracked under: its call id once known.
  std::string CallKey(const std::string& call_id, const std::string& item_id) const {
    if (!call_id.empty()) return call_id;
    // After an item "fc_1" was added with call id "call_1", a delta that names only "fc_1" gets
    // the key "call_1". An unknown item id is its own key, and two empty ids give an empty key,
    // which the callers drop.
    auto it = item_calls_.find(item_id);
    return it == item_calls_.end() ? item_id : it->second;
  }
  std::optional<Error> CompleteCall(const std::string& key, std::string arguments);
  std::optional<Error> HandleEvent(std::string_view payload, bool& final_payload);

  EventSink sink_;
  TelemetryState& telemetry_;
  std::map<std::string, std::string> tool_names_;  // call key -> tool name
  std::map<std::string, std::string> item_calls_;  // output item id -> call id
  std::map<std::string, std::string> args_;        // call key -> arguments so far
  // Keys whose completion was handled. A call can be reported complete by its arguments event, by
  // its item event and by the final sweep, and only the first may count.
  std::set<std::string> completed_;
  std::vector<std::string> started_;  // call keys in the order their items were added
  // Decides the stop reason on completion: "tool_use" once any call was seen, otherwise
  // "end_turn".
  bool has_tool_calls_ = false;
};

// Sends the completion event for a call at most once. The caller's arguments win; if they are
// empty, the collected deltas are used instead.
std::optional<Error> ResponsesDecoder::CompleteCall(const std::string& key, std::string arguments) {
  if (!completed_.insert(key).second) return std::nullopt;
  has_tool_calls_ = true;
  auto name = tool_names_.find(key);
  // Arguments can be declared done for an item that was never added, which leaves no name to
  // report. The returned error ends the stream.
  if (name == tool_names_.end() || name->second.empty()) {
    return Error(fmt::format(fmt::runtime(msg::kResponsesToolCallNoName), key));
  }
  if (arguments.empty()) arguments = args_[key];
  Event e = ResponsesEvent(kind::kToolUseComplete);
  e.tool_use_id = key;
  e.tool_name = name->second;
  // A call without arguments still gets a JSON object as its input, so consumers can parse it
  // without a special case.
  e.input = arguments.empty() ? std::string("{}") : std::move(arguments);
  sink_(std::move(e));
  return std::nullopt;
}

// Turns one payload into events. A returned error is sent by Line as the stream's last event;
// final_payload is set only once the done event is out.
std::optional<Error> ResponsesDecoder::HandleEvent(std::string_view payload, bool& final_payload) {
  boost::json::value v;
  if (!Parse(payload, v)) return DecodeError("invalid JSON");
  // A null payload is treated as an object without a type, which matches no branch below and is
  // ignored.
  if (v.is_null()) v = boost::json::object();
  if (!v.is_object()) return DecodeError("payload is not a JSON object");
  const auto& ev = v.get_object();
  // Only the members an event type uses are read, so a member this client
  // has no use for can never fail the stream.
  MemberReader rd;
  const std::string type = rd.Text(ev, "type");
  // The reader remembers a member of the wrong type instead of stopping at it. The branches read
  // what they need and then call this before they send, so a malformed event sends nothing of its
  // own.
  auto checked = [&]() -> std::optional<Error> {
    if (rd.Bad()) return DecodeError(*rd.Bad());
    return std::nullopt;
  };

  auto text_delta = [&](std::string_view k) -> std::optional<Error> {
    std::string delta = rd.Text(ev, "delta");
    // The text may arrive under either member; "text" is read only when "delta" is missing or
    // empty.
    if (delta.empty()) delta = rd.Text(ev, "text");
    if (auto bad = checked()) return bad;
    if (delta.empty()) return std::nullopt;
    telemetry_.SetFirstToken();
    Event e = ResponsesEvent(k);
    e.text = std::move(delta);
    sink_(std::move(e));
    return std::nullopt;
  };
  struct Item {
    std::string type, id, call_id, name, arguments;
  };
  // An event without an item gives empty fields, and an empty type is not "function_call", so the
  // callers ignore it.
  auto read_item = [&]() -> Item {
    Item it;
    if (const auto* o = rd.Object(ev, "item")) {
      it.type = rd.Text(*o, "type");
      it.id = rd.Text(*o, "id");
      it.call_id = rd.Text(*o, "call_id");
      it.name = rd.Text(*o, "name");
      it.arguments = rd.Text(*o, "arguments");
    }
    return it;
  };
  auto response_id = [&](const boost::json::object* resp) {
    if (resp == nullptr) return;
    const std::string id = rd.Text(*resp, "id");
    // SetIDs takes the model along with the ids, so the current one is read back and passed in
    // again.
    if (!id.empty() && !rd.Bad()) telemetry_.SetIDs("", telemetry_.Snapshot().model, "", "", id, "");
  };

  // The type itself is checked first, before it is used to choose a branch.
  if (auto bad = checked()) return bad;
  if (type == "response.created") {
    response_id(rd.Object(ev, "response"));
    return checked();
  }
  if (type == "response.output_item.added") {
    const Item item = read_item();
    if (auto bad = checked()) return bad;
    // Message items need nothing here, as their text arrives through the delta events.
    if (item.type != "function_call") return std::nullopt;
    const std::string key = item.call_id.empty() ? item.id : item.call_id;
    if (key.empty()) return std::nullopt;
    if (item.name.empty()) return Error(fmt::format(fmt::runtime(msg::kResponsesToolCallNoName), key));
    // Argument events name the item, not the call: remember which is which.
    if (!item.id.empty()) item_calls_[item.id] = key;
    has_tool_calls_ = true;
    // Must come before the name is stored, because a known name is what marks a key as already
    // listed. Otherwise a call added twice would be listed twice.
    if (!tool_names_.contains(key)) started_.push_back(key);
    tool_names_[key] = item.name;
    telemetry_.SetFirstToken();
    Event e = ResponsesEvent(kind::kToolUseStart);
    e.tool_use_id = key;
    e.tool_name = item.name;
    sink_(std::move(e));
    return std::nullopt;
  }
  if (type == "response.output_text.delta") return text_delta(kind::kTextDelta);
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    return text_delta(kind::kReasoningDelta);
  }
  if (type == "response.function_call_arguments.delta") {
    std::string delta = rd.Text(ev, "delta");
    const std::string key = CallKey(rd.Text(ev, "call_id"), rd.Text(ev, "item_id"));
    if (auto bad = checked()) return bad;
    if (delta.empty() || key.empty()) return std::nullopt;
    has_tool_calls_ = true;
    // Kept beside the forwarded delta so the call can still be completed if the service never
    // repeats the full arguments.
    args_[key] += delta;
    telemetry_.SetFirstToken();
    Event e = ResponsesEvent(kind::kToolUseInputDelta);
    e.tool_use_id = key;
    e.input_delta = std::move(delta);
    sink_(std::move(e));
    return std::nullopt;
  }
  if (type == "response.function_call_arguments.done") {
    std::string arguments = rd.Text(ev, "arguments");
    const std::string key = CallKey(rd.Text(ev, "call_id"), rd.Text(ev, "item_id"));
    if (auto bad = checked()) return bad;
    if (key.empty()) return std::nullopt;
    return CompleteCall(key, std::move(arguments));
  }
  if (type == "response.output_item.done") {
    Item item = read_item();
    if (auto bad = checked()) return bad;
    if (item.type != "function_call") return std::nullopt;
    // Must give the same key as the branch that added the item, or the call would be completed
    // under a second id.
    const std::string key = item.call_id.empty() ? CallKey("", item.id) : item.call_id;
    if (key.empty()) return std::nullopt;
    // Covers an item that is done without having been added. A name learned earlier is not
    // overwritten.
    if (tool_names_[key].empty()) tool_names_[key] = item.name;
    return CompleteCall(key, std::move(item.arguments));
  }
  if (type == "response.completed") {
    const auto* resp = rd.Object(ev, "response");
    response_id(resp);
    std::optional<Usage> usage;
    if (resp != nullptr) {
      if (const auto* u = rd.Object(*resp, "usage")) usage = ConvResponsesUsage(rd, *u);
    }
    // Checked before the first event of this branch, so bad usage figures fail the stream before
    // any stop or done event is sent.
    if (auto bad = checked()) return bad;
    if (usage) {
      telemetry_.SetUsage(&*usage);
      Event e = ResponsesEvent(kind::kUsage);
      e.usage = std::make_shared<const Usage>(*usage);
      sink_(std::move(e));
    }
    // A call whose completion never came is completed with the arguments
    // received, in the order the calls began.
    for (const std::string& key : started_) {
      // Calls already completed return at once. The empty arguments make CompleteCall fall back to
      // the collected deltas.
      if (auto err = CompleteCall(key, {})) return err;
    }
    const std::string reason = has_tool_calls_ ? "tool_use" : "end_turn";
    // The telemetry gets the normalized form, such as "toolUse", while the event carries
    // "tool_use".
    telemetry_.SetStopReason(NormalizeStopReason(reason));
    Event stop = ResponsesEvent(kind::kStop);
    stop.stop_reason = reason;
    sink_(std::move(stop));
    sink_(ResponsesEvent(kind::kDone));
    // Makes Line return false, so the "[DONE]" marker that follows a normal completion is not
    // taken for an early close.
    final_payload = true;
    return std::nullopt;
  }
  if (type == "error") {
    const auto* err = rd.Object(ev, "error");
    UpstreamError up;
    if (err != nullptr) {
      up.code = rd.Text(*err, "code");
      up.type = rd.Text(*err, "type");
      up.message = rd.Text(*err, "message");
    }
    if (auto bad = checked()) return bad;
    if (err == nullptr) return Error(std::string(msg::kResponsesStreamError));
    return up.ToError();
  }
  if (type == "response.failed") {
    const auto* resp = rd.Object(ev, "response");
    const auto* err = resp != nullptr ? rd.Object(*resp, "error") : nullptr;
    UpstreamError up;
    // The type is fixed here, as only the code and the message are read from the error object.
    up.type = "response_failed";
    if (err != nullptr) {
      up.code = rd.Text(*err, "code");
      up.message = rd.Text(*err, "message");
    }
    if (auto bad = checked()) return bad;
    if (err == nullptr) return Error(std::string(msg::kResponsesFailed));
    return up.ToError();
  }
  // An incomplete answer ends in an error event, not a stop event; text already sent stays sent.
  // With the reason "max_output_tokens" the message reads "responses: response incomplete:
  // max_output_tokens".
  if (type == "response.incomplete") {
    const auto* resp = rd.Object(ev, "response");
    const auto* details = resp != nullptr ? rd.Object(*resp, "incomplete_details") : nullptr;
    const std::string reason = details != nullptr ? rd.Text(*details, "reason") : std::string();
    if (auto bad = checked()) return bad;
    UpstreamError up;
    up.type = "response_incomplete";
    up.message = std::string(msg::kResponsesIncomplete);
    if (!reason.empty()) up.message += ": " + reason;
    return up.ToError();
  }
  // Event types not handled above are ignored, so new ones from the service do not break the
  // stream.
  return std::nullopt;
}

}  // namespace

std::unique_ptr<SseDecoder> NewResponsesDecoder(EventSink sink, TelemetryState& telemetry) {
  return std::make_unique<ResponsesDecoder>(std::move(sink), telemetry);
}

}  // namespace quillnest::llmclient::internal
