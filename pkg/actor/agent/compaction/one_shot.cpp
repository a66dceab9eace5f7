// Reading intent replies.
#include "pkg/actor/agent/compaction/one_shot.h"

#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::compaction {

namespace {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

// The value as JSON, read back as a SummarizeResp; empty on any failure.
std::string ThroughJSON(const zs::Any& value) {
  std::string json;
  if (!zt::AppendJSON(json, value.Type(), value.Data())) return {};
  domain::SummarizeResp resp;
  if (!zt::UnmarshalJSON(json, resp)) return {};
  return resp.Text;
}

}  // namespace

std::string DecodeIntentResult(const zs::Any& value) {
  if (const auto* text = value.Get<std::string>()) return *text;
  if (const auto* resp = value.Get<domain::SummarizeResp>()) return resp->Text;
  if (const auto* raw = value.Get<zs::RawJSON>()) {
    domain::SummarizeResp resp;
    if (zt::UnmarshalJSON(raw->text(), resp)) return resp.Text;
    return ThroughJSON(value);
  }
  if (const auto* bytes = value.Get<zs::Bytes>()) {
    domain::SummarizeResp resp;
    if (zt::UnmarshalJSON(bytes->view(), resp)) return resp.Text;
    return std::string(zarvo::base::TrimSpace(bytes->view()));
  }
  return ThroughJSON(value);
}

}  // namespace quillnest::agent::compaction
