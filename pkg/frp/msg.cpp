// Encoding and decoding of the relay protocol's control messages.
#include "pkg/frp/msg.h"

#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/frp/pipe.h"

namespace quillnest::frp {

namespace zb = zarvo::base;
namespace json = boost::json;

namespace {

std::string Frame(char type, const json::object& body) {
  const std::string text = json::serialize(body);
  std::string out;
  out.reserve(9 + text.size());
  out.push_back(type);
  const auto len = static_cast<std::uint64_t>(text.size());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
  out += text;
  return out;
}

zb::Result<json::object> ParseObject(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return zb::Fail(zb::Errorf("frp: malformed message body"));
  return std::move(v.as_object());
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

}  // namespace

std::string Encode(const Login& m) {
  return Frame(kTypeLogin, {{"version", m.version},
                            {"hostname", m.hostname},
                            {"os", m.os},
                            {"arch", m.arch},
                            {"privilege_key", m.privilege_key},
                            {"timestamp", m.timestamp},
                            {"run_id", m.run_id},
                            {"pool_count", m.pool_count}});
}

std::string Encode(const LoginResp& m) {
  json::object o{{"version", m.version}, {"run_id", m.run_id}};
  if (!m.error.empty()) o["error"] = m.error;
  return Frame(kTypeLoginResp, o);
}

std::string Encode(const NewProxy& m) {
  json::object o{{"proxy_name", m.proxy_name}, {"proxy_type", m.proxy_type}};
  if (m.remote_port != 0) o["remote_port"] = m.remote_port;
  if (!m.custom_domains.empty()) {
    json::array a;
    for (const auto& d : m.custom_domains) a.emplace_back(d);
    o["custom_domains"] = std::move(a);
  }
  return Frame(kTypeNewProxy, o);
}

std::string Encode(const NewProxyResp& m) {
  json::object o{{"proxy_name", m.proxy_name}};
  if (!m.remote_addr.empty()) o["remote_addr"] = m.remote_addr;
  if (!m.error.empty()) o["error"] = m.error;
  return Frame(kTypeNewProxyResp, o);
}

std::string Encode(const CloseProxy& m) { return Frame(kTypeCloseProxy, {{"proxy_name", m.proxy_name}}); }

std::string Encode(const NewWorkConn& m) {
  return Frame(kTypeNewWorkConn,
               {{"run_id", m.run_id}, {"privilege_key", m.privilege_key}, {"timestamp", m.timestamp}});
}

std::string Encode(const StartWorkConn& m) {
  json::object o{{"proxy_name", m.proxy_name}};
  if (!m.src_addr.empty()) o["src_addr"] = m.src_addr;
  if (m.src_port != 0) o["src_port"] = m.src_port;
  if (!m.error.empty()) o["error"] = m.error;
  return Frame(kTypeStartWorkConn, o);
}

// The datagram travels as standard base64 under "c".
std::string Encode(const UdpPacket& m) {
  std::string b64(4 * ((m.content.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                      reinterpret_cast<const unsigned char*>(m.content.data()), static_cast<int>(m.content.size()));
  b64.resize(static_cast<std::size_t>(n));
  return Frame(kTypeUdpPacket, {{"c", b64}, {"l", m.local_addr}, {"r", m.remote_addr}});
}

std::string EncodeEmpty(char type) { return Frame(type, {}); }

zb::Result<RawMessage> ReadMessage(Pipe& pipe) {
  std::array<char, 9> head{};
  if (auto st = pipe.ReadFull(head.data(), head.size()); !st) return zb::Fail(st.error());
  std::uint64_t len = 0;
  for (int i = 1; i < 9; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
  if (len > static_cast<std::uint64_t>(kMaxMessageBytes)) {
    return zb::Fail(zb::Errorf("frp: message length {} exceeds the limit", len));
  }
  RawMessage m;
  m.type = head[0];
  m.body.resize(len);
  if (len > 0) {
    if (auto st = pipe.ReadFull(m.body.data(), len); !st) return zb::Fail(st.error());
  }
  return m;
}

zb::Result<Login> DecodeLogin(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  Login m;
  m.version = Str(*o, "version");
  m.hostname = Str(*o, "hostname");
  m.os = Str(*o, "os");
  m.arch = Str(*o, "arch");
  m.privilege_key = Str(*o, "privilege_key");
  m.timestamp = Int(*o, "timestamp");
  m.run_id = Str(*o, "run_id");
  m.pool_count = static_cast<int>(Int(*o, "pool_count"));
  return m;
}

zb::Result<LoginResp> DecodeLoginResp(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  return LoginResp{Str(*o, "version"), Str(*o, "run_id"), Str(*o, "error")};
}

zb::Result<NewProxy> DecodeNewProxy(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  NewProxy m;
  m.proxy_name = Str(*o, "proxy_name");
  m.proxy_type = Str(*o, "proxy_type");
  m.remote_port = static_cast<int>(Int(*o, "remote_port"));
  if (const json::value* d = o->if_contains("custom_domains"); d != nullptr && d->is_array()) {
    for (const auto& e : d->as_array()) {
      if (e.is_string()) m.custom_domains.emplace_back(e.as_string());
    }
  }
  return m;
}

zb::Result<NewProxyResp> DecodeNewProxyResp(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  return NewProxyResp{Str(*o, "proxy_name"), Str(*o, "remote_addr"), Str(*o, "error")};
}

zb::Result<NewWorkConn> DecodeNewWorkConn(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  return NewWorkConn{Str(*o, "run_id"), Str(*o, "privilege_key"), Int(*o, "timestamp")};
}

zb::Result<StartWorkConn> DecodeStartWorkConn(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  return StartWorkConn{Str(*o, "proxy_name"), Str(*o, "src_addr"), static_cast<int>(Int(*o, "src_port")),
                       Str(*o, "error")};
}

zb::Result<UdpPacket> DecodeUdpPacket(const std::string& body) {
  auto o = ParseObject(body);
  if (!o) return zb::Fail(o.error());
  const std::string b64 = Str(*o, "c");
  std::string content(3 * (b64.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(content.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0 || b64.size() % 4 != 0) return zb::Fail(zb::Error("frp: malformed udp packet"));
  // EVP_DecodeBlock counts the padding as bytes.
  std::size_t len = static_cast<std::size_t>(n);
  if (!b64.empty() && b64.back() == '=') --len;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --len;
  content.resize(len);
  return UdpPacket{std::move(content), Str(*o, "l"), Str(*o, "r")};
}

std::string PrivilegeKey(const std::string& token, std::int64_t timestamp) {
  const std::string input = token + std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace quillnest::frp
