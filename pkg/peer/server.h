// The peer server: lets another runtime of this product (a peer) bind to
// this one and call the services exposed to it, over two HTTP routes on the
// gateway:
//   POST /peer/handshake  registers the peer with the schema-id manager and
//                         answers the services exposed to it;
//   POST /peer/invoke     runs one call of an exposed service.
// Every request must pass the server's PeerAuthenticator first.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/protocol/manager.h"
#include "pkg/util/secret_env.h"
#include "wendrel/gateway/http.h"
#include "wendrel/gateway/server.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::gateway {
class Router;
}

namespace quillnest::peer {

inline constexpr std::string_view kRouteHandshake = "/peer/handshake";
inline constexpr std::string_view kRouteInvoke = "/peer/invoke";
// Where the runtime reads the secret of the default peer identity.
inline constexpr std::string_view kEnvPeerSecret = util::kPeerSecretEnv;

// Wire records.
struct HandshakeReq {
  std::string ClientID;
  std::string Version;
};
struct HandshakeResp {
  std::string ServerID;
  bool SharedSystem = false;
  std::optional<std::vector<protocol::ExportedService>> Surface;  // null when none
};
struct InvokeReq {
  std::string CallID;
  zarvo::schema::Any Payload;
};

// Decides who a request comes from. Implementations must be safe for
// concurrent use.
class PeerAuthenticator {
 public:
  virtual ~PeerAuthenticator();
  // The authenticated peer id, or nothing when the request is refused.
  virtual std::optional<std::string> Authenticate(const wendrel::gateway::HttpRequest& request) const = 0;
};

// The default authenticator: each peer identity has a secret of its own,
// presented as "Authorization: Bearer <secret>". The identity is the
// "X-Peer-ID" header, else DefaultPeerID. A secret proves one identity only,
// so a peer cannot claim another peer's id with its own secret; a request
// naming no identity, or one without a secret, is refused.
struct SharedSecretAuthenticator final : PeerAuthenticator {
  std::string DefaultPeerID;
  std::string Secret;                                           // the secret of DefaultPeerID
  std::map<std::string, std::string, std::less<>> PeerSecrets;  // further identities and their secrets

  std::optional<std::string> Authenticate(const wendrel::gateway::HttpRequest& request) const override;
};

// Stateless apart from what a handshake registers in the manager; the
// handlers run concurrently on the gateway's request tasks.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // `app` (service lookup and calls), `manager` (peer bindings and exposure)
  // and `auth` are required; `server_id` is answered at handshakes.
  static std::shared_ptr<Server> New(std::shared_ptr<wendrel::gateway::AppHost> app,
                                     std::shared_ptr<protocol::Manager> manager,
                                     std::shared_ptr<const PeerAuthenticator> auth, std::string server_id,
                                     std::string server_version);

  // Mounts the two routes; a pattern already taken stays as it is.
  void RegisterRoutes(wendrel::gateway::Router& router);

  void HandleHandshake(wendrel::gateway::HttpRequest& request, wendrel::gateway::Responder respond);
  void HandleInvoke(wendrel::gateway::HttpRequest& request, wendrel::gateway::Responder respond);

  Server(std::shared_ptr<wendrel::gateway::AppHost> app, std::shared_ptr<protocol::Manager> manager,
         std::shared_ptr<const PeerAuthenticator> auth, std::string server_id, std::string server_version);

 private:
  void Invoke(std::string peer_id, std::string call_id, zarvo::schema::Any payload, bool binary,
              wendrel::concurrency::ContextPtr ctx, wendrel::gateway::Responder respond);

  const std::shared_ptr<wendrel::gateway::AppHost> app_;
  const std::shared_ptr<protocol::Manager> manager_;
  const std::shared_ptr<const PeerAuthenticator> auth_;
  const std::string server_id_;
  const std::string server_version_;  // kept for diagnostics, not sent
};

// The server id of a runtime: "quillnest-<node id>".
std::string ServerIDFor(std::uint16_t node_id);

// What the runtime's start-up calls when the gateway is on: the peer server
// with the default authenticator, whose secret comes from
// QUILLNEST_PEER_SECRET (no secret: every request is refused) and whose
// default identity is `default_peer_id`.
std::shared_ptr<Server> NewDefaultServer(std::shared_ptr<wendrel::gateway::AppHost> app,
                                         std::shared_ptr<protocol::Manager> manager, std::uint16_t node_id,
                                         std::string version, std::string default_peer_id);

ZARVO_RECORD_DECLARE(HandshakeReq);
ZARVO_RECORD_DECLARE(HandshakeResp);
ZARVO_RECORD_DECLARE(InvokeReq);

}  // namespace quillnest::peer
