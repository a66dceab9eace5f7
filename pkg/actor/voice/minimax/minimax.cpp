// MiniMax's shared request routines.
#include "pkg/actor/voice/minimax/minimax.h"

#include <openssl/rand.h>

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace quillnest::voice::minimax {

namespace zb = zarvo::base;

// Carries out the steps common to MiniMax requests: working out the address, sending with the
// account's key, and telling success from failure. A caller builds a request on BaseURL, hands it
// to Do, and passes the returned body to CheckBase, because a 200 answer can still report an error
// inside its JSON. UploadFile is one such caller, and its file id is what later requests refer to.
std::string BaseURL(const domain::VoiceAccount& account, const net::Hosts& hosts) {
  std::string base = net::TrimBase(account.BaseURL, "");
  if (base.empty()) return hosts.minimax + "/v1";
  // Keeps a configured base that already has the version from ending in "/v1/v1".
  if (base.ends_with("/v1")) return base;
  return base + "/v1";
}

zb::Status CheckBase(std::string_view label, std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // A body that can't be read as an object counts as success here, so callers must parse it and
  // reject bad JSON themselves, as UploadFile does before calling.
  if (ec || !v.is_object()) return {};
  const boost::json::value* base = v.as_object().if_contains("base_resp");
  if (base == nullptr || !base->is_object()) return {};
  const boost::json::object& o = base->as_object();
  std::int64_t code = 0;
  // A missing code, or one that is not an integer, stays 0 and so means success.
  if (const auto* c = o.if_contains("status_code"); c != nullptr && c->is_int64()) code = c->as_int64();
  if (code == 0) return {};
  std::string msg;
  if (const auto* m = o.if_contains("status_msg"); m != nullptr && m->is_string()) msg = m->as_string();
  return zb::Fail(fmt::format("{}: api error {}: {}", label, code, msg));
}

// `request` is a copy, so the headers added here never reach the caller's object. Callers set only
// the content type.
zb::Result<std::string> Do(std::string_view label, net::Request request, const domain::VoiceAccount& account) {
  request.headers.push_back(net::Bearer(account.APIKey));
  request.headers.emplace_back("User-Agent", net::UserAgent());
  zb::Result<net::Response> r = net::Post(request, account.Proxy, net::kAudioLimit);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "{}: {}", label, r.error().Text()));
  if (r->status != 200) return zb::Fail(fmt::format("{}: {}", label, net::StatusError(*r).Text()));
  return std::move(r->body);
}

zb::Result<std::int64_t> UploadFile(std::string_view purpose, std::string_view data, std::string_view name,
                                    const domain::VoiceAccount& account, const net::Hosts& hosts) {
  // An unnamed file is called after its purpose, such as "voice_clone.mp3".
  std::string file = name.empty() ? std::string(purpose) + ".mp3" : std::string(name);
  // Drops folders written with either separator, so only the last part of a local path is sent:
  // "a/b\c.wav" becomes "c.wav".
  if (const std::size_t cut = file.find_last_of("/\\"); cut != std::string::npos) file = file.substr(cut + 1);
  net::Multipart form = net::BuildFileForm(data, file, {{"purpose", std::string(purpose)}});
  net::Request req;
  req.url = BaseURL(account, hosts) + "/files/upload";
  // The type must come from the form, since a multipart type names the boundary used in its body.
  req.headers = {{"Content-Type", form.content_type}};
  req.body = std::move(form.body);
  zb::Result<std::string> body = Do("minimax upload", std::move(req), account);
  if (!body) return zb::Fail(body.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*body, ec);
  if (ec || !v.is_object())
    return zb::Fail(fmt::format("minimax upload: decode: {}", ec ? ec.message() : "not an object"));
  // Checked before the id is looked up, so that the service's own message is returned rather than
  // the vaguer "no file_id".
  if (zb::Status st = CheckBase("minimax upload", *body); !st) return zb::Fail(st.error());
  std::int64_t id = 0;
  if (const auto* f = v.as_object().if_contains("file"); f != nullptr && f->is_object()) {
    if (const auto* i = f->as_object().if_contains("file_id"); i != nullptr && i->is_int64()) id = i->as_int64();
  }
  // 0 stands for an absent or non-integer id, so a successful result is never 0.
  if (id == 0) return zb::Fail("minimax upload: no file_id in response");
  return id;
}

std::string GenerateVoiceID() {
  std::array<unsigned char, 8> b{};
  // Failure throws instead of returning a Result, so no id is ever built from the zeroed buffer.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("voice: the random source failed");
  std::string out = "voice";
  // Two digits per byte with a leading zero (10 gives "0a") keep the length fixed at 5 + 16 = 21.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool IsMinimax(const domain::VoiceAccount& account) {
  std::string p = account.Provider;
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p == "minimax";
}

}  // namespace quillnest::voice::minimax
