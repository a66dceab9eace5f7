// The relay protocol's control messages: one type byte, a big-endian 64-bit
// length and a JSON body. Only the messages this client and its loopback
// relay exchange are described.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::frp {

class Pipe;

// Type bytes of the messages.
inline constexpr char kTypeLogin = 'o';
inline constexpr char kTypeLoginResp = '1';
inline constexpr char kTypeNewProxy = 'p';
inline constexpr char kTypeNewProxyResp = '2';
inline constexpr char kTypeCloseProxy = 'c';
inline constexpr char kTypePing = 'h';
inline constexpr char kTypePong = '4';
// The data path: the relay asks for a work connection on the control
// stream, the client opens one and names its run, and the relay says which
// proxy's traffic follows; after that the connection carries raw bytes.
inline constexpr char kTypeReqWorkConn = 'r';
inline constexpr char kTypeNewWorkConn = 'w';
inline constexpr char kTypeStartWorkConn = 's';
// A udp proxy's datagrams travel on its work connection, one message each.
inline constexpr char kTypeUdpPacket = 'u';

// A body above this is refused before it is read.
inline constexpr std::int64_t kMaxMessageBytes = 10240;

struct Login {
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string privilege_key;
  std::int64_t timestamp = 0;
  std::string run_id;
  int pool_count = 0;
};

struct LoginResp {
  std::string version;
  std::string run_id;
  std::string error;
};

struct NewProxy {
  std::string proxy_name;
  std::string proxy_type;  // "tcp", "udp" or "https"
  int remote_port = 0;
  std::vector<std::string> custom_domains;
};

struct NewProxyResp {
  std::string proxy_name;
  std::string remote_addr;
  std::string error;
};

struct CloseProxy {
  std::string proxy_name;
};

struct NewWorkConn {
  std::string run_id;
  std::string privilege_key;
  std::int64_t timestamp = 0;
};

struct StartWorkConn {
  std::string proxy_name;
  std::string src_addr;
  int src_port = 0;
  std::string error;
};

struct UdpPacket {
  std::string content;  // the datagram's bytes
  std::string local_addr;
  std::string remote_addr;  // the visitor, "ip:port"
};

// One message as read: its type and its JSON body.
struct RawMessage {
  char type = 0;
  std::string body;
};

std::string Encode(const Login& m);
std::string Encode(const LoginResp& m);
std::string Encode(const NewProxy& m);
std::string Encode(const NewProxyResp& m);
std::string Encode(const CloseProxy& m);
std::string Encode(const NewWorkConn& m);
std::string Encode(const StartWorkConn& m);
std::string Encode(const UdpPacket& m);
// A ping or pong, whose body is an empty object.
std::string EncodeEmpty(char type);

zarvo::base::Result<RawMessage> ReadMessage(Pipe& pipe);

zarvo::base::Result<Login> DecodeLogin(const std::string& body);
zarvo::base::Result<LoginResp> DecodeLoginResp(const std::string& body);
zarvo::base::Result<NewProxy> DecodeNewProxy(const std::string& body);
zarvo::base::Result<NewProxyResp> DecodeNewProxyResp(const std::string& body);
zarvo::base::Result<NewWorkConn> DecodeNewWorkConn(const std::string& body);
zarvo::base::Result<StartWorkConn> DecodeStartWorkConn(const std::string& body);
zarvo::base::Result<UdpPacket> DecodeUdpPacket(const std::string& body);

// The login proof of a shared token: hex MD5 of the token followed by the
// timestamp in decimal.
std::string PrivilegeKey(const std::string& token, std::int64_t timestamp);

}  // namespace quillnest::frp
