// The lenient reading of skill-mount requests.
#include "pkg/domain/session_records.h"

#include <map>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::domain {
namespace {

// The request's fields without the hook, for the ordinary reading.
struct PlainSkillMountReq {
  std::string SkillID;
  std::string Args;
  std::string Context;
  std::string TurnID;
};
// Carries the same keys as AgentSkillMountReq but no hook. Reading the real record here would call
// ReadHook and so ReadAgentSkillMountReq again without end.
ZARVO_RECORD(PlainSkillMountReq, "domain", ZARVO_FIELD(SkillID, "SkillID", R"(json:"SkillId")"),
             ZARVO_FIELD(Args, "Args", R"(json:"Args,omitempty")"),
             ZARVO_FIELD(Context, "Context", R"(json:"Context,omitempty")"),
             ZARVO_FIELD(TurnID, "TurnID", R"(json:"TurnId,omitempty")"));

zarvo::base::Status ReadHook(void* value, std::string_view json) {
  return ReadAgentSkillMountReq(json, *static_cast<AgentSkillMountReq*>(value));
}

constexpr zarvo::schema::CodecHooks kSkillMountHooks{nullptr, &ReadHook, nullptr, nullptr};

}  // namespace

zarvo::base::Status ReadAgentSkillMountReq(std::string_view json, AgentSkillMountReq& out) {
  // Seeded from `out`, so a field that neither pass sets keeps its earlier value. Both
  // initialisers go by position, so the two structs must keep the same field order.
  PlainSkillMountReq plain{out.SkillID, out.Args, out.Context, out.TurnID};
  (void)zarvo::transport::UnmarshalJSON(json, plain);
  out = AgentSkillMountReq{plain.SkillID, plain.Args, plain.Context, plain.TurnID};

  std::map<std::string, zarvo::schema::Any> members;
  // On failure `out` already holds the result of the first pass.
  if (auto st = zarvo::transport::UnmarshalJSON(json, members); !st) return st;
  const std::pair<std::string_view, std::string*> wanted[] = {
      {"SkillId", &out.SkillID}, {"Args", &out.Args}, {"Context", &out.Context}, {"TurnId", &out.TurnID}};
  for (const auto& [key, field] : wanted) {
    // When keys differ only in letter case, the first in byte order decides.
    for (const auto& [member, value] : members) {
      // With "SKILLID":"a" and "SkillId":"b" the result is "a", as capitals sort first. If that
      // first match is empty or no text, the search still ends and the first pass's value stays.
      if (!zarvo::base::EqualFoldAscii(member, key)) continue;
      if (const std::string* text = value.Get<std::string>(); text != nullptr && !text->empty()) *field = *text;
      break;
    }
  }
  return {};
}

namespace detail {
// The result only serves to initialise the header's inline constant, which runs this once during
// static initialisation.
bool InstallSkillMountCodec() {
  zarvo::schema::SetCodecHooks(zarvo::schema::TypeOf<AgentSkillMountReq>(), &kSkillMountHooks);
  return true;
}
}  // namespace detail

}  // namespace quillnest::domain
