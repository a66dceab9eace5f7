// The one view of a tool call's input. The model's arguments are parsed
// once, against the tool's input schema where there is one: member names
// matched to the schema's properties regardless of letter case and "_",
// strings that hold a value of the property's type turned into that value.
// Two members that a decoder would read as one key (repeated, or differing
// only in letter case, or fitted to the same property) are refused before
// anything reads them. The permission decision, the engine's injections,
// the Confirm stamp and the call itself all read and write this view; it is
// serialised once, when the call is made.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kErrDuplicateMember = "tool input: duplicate member %q";
// The refusal of a member named twice, with the name as the model wrote it.
zarvo::base::Error DuplicateMemberError(std::string_view name);

class ToolInput {
 public:
  // An empty object.
  ToolInput();
  // Reads `text` (a JSON object, or anything else, kept as it is and never
  // read); `schema` may be empty or unreadable, and is then not applied.
  static zarvo::base::Result<ToolInput> Parse(std::string_view text, std::string_view schema = {});
  // Text that is not read as an object: passed on as it stands.
  static ToolInput Opaque(std::string text);

  bool IsObject() const { return object_; }
  // The member of that name in any letter case, as a decoder reads it.
  const zarvo::schema::RawJSON* Find(std::string_view name) const;
  // The member's value when it is a JSON string.
  std::optional<std::string> String(std::string_view name) const;

  // Fails with the duplicate-member error when a member differs from `name`
  // only in letter case: the engine's own spelling is the only one that
  // may stand beside what it writes.
  zarvo::base::Status RequireSpelling(std::string_view name) const;
  // Writes the member under this spelling (after RequireSpelling). Nothing
  // happens to an input that is not an object.
  zarvo::base::Status Set(std::string_view name, zarvo::schema::RawJSON value);
  zarvo::base::Status SetString(std::string_view name, std::string_view value);
  // Removes the member in whatever letter case.
  void Erase(std::string_view name);

  // The input as the call carries it: an object's members compact and in
  // sorted order, other text unchanged.
  std::string Text() const;

 private:
  bool object_ = true;
  std::string text_;  // when not an object
  std::map<std::string, zarvo::schema::RawJSON> members_;
};

// One member value (JSON text) coerced to a type word; whether it changed.
std::pair<std::string, bool> CoerceScalarType(std::string_view value, std::string_view type);

// A call of a batch with the view of its input. `refusal` is the error the
// call ends with instead of running (an input that cannot be viewed or
// written, an unknown tool, arguments beyond repair); such a call is never
// put to the permission decision.
struct ToolCallView {
  PendingToolCall call;
  ToolInput input;
  std::string refusal;

  bool Runs() const { return refusal.empty(); }
  // The call as it is made: the input serialised into `Input`.
  PendingToolCall Sealed() const;
};

}  // namespace quillnest::agent::tools
