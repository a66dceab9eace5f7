// The two multipart recognizers: Zhipu GLM and OpenAI-compatible
// transcription endpoints.
#include <map>

#include <fmt/format.h>

#include "pkg/actor/voice/stt/recognize.h"

namespace quillnest::voice::stt {

namespace zb = zarvo::base;

namespace {

// Puts the separator between words only: "alpha" and "beta" with "," give "alpha,beta". Words are
// neither trimmed nor filtered.
std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace

// The account's BaseURL is not read here, and neither is its Language.
zb::Result<std::string> RecognizeGLM(const Input& in) {
  if (in.account.APIKey.empty()) return zb::Fail("glm: api_key not configured");
  std::map<std::string, std::string> fields{{"stream", "false"},
                                            {"model", in.account.Model.empty() ? "glm-asr-2512" : in.account.Model}};
  // The field is left out when there are no hotwords, rather than sent empty.
  if (!in.hotwords.empty()) fields["hotwords"] = Join(in.hotwords, ",");
  net::Multipart form = net::BuildMultipartBody(in.audio, in.format, fields);
  net::Request req;
  req.url = in.hosts.glm + "/api/paas/v4/audio/transcriptions";
  req.headers = {net::Bearer(in.account.APIKey), {"Content-Type", form.content_type}};
  req.body = std::move(form.body);
  return net::DoSTTRequest(req, in.account.Proxy, "glm");
}

// Unlike GLM, this sends the language when one is set and a user agent.
zb::Result<std::string> RecognizeOpenAI(const Input& in) {
  if (in.account.APIKey.empty()) return zb::Fail("openai: api_key not configured");
  std::map<std::string, std::string> fields{{"model", in.account.Model.empty() ? "whisper-1" : in.account.Model}};
  if (!in.account.Language.empty()) fields["language"] = in.account.Language;
  if (!in.hotwords.empty()) fields["prompt"] = Join(in.hotwords, " ");
  net::Multipart form = net::BuildMultipartBody(in.audio, in.format, fields);
  net::Request req;
  req.url = net::TrimBase(in.account.BaseURL, in.hosts.openai + "/v1") + "/audio/transcriptions";
  req.headers = {net::Bearer(in.account.APIKey), {"Content-Type", form.content_type}, {"User-Agent", net::UserAgent()}};
  req.body = std::move(form.body);
  return net::DoSTTRequest(req, in.account.Proxy, "openai");
}

}  // namespace quillnest::voice::stt
