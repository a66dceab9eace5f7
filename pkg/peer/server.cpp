// The peer server's routes and its default authenticator.
#include "pkg/peer/server.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/event_stream.h"
#include "wendrel/gateway/router.h"
#include "wendrel/invoke/call.h"
#include "wendrel/actor/ref.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::peer {

// These JSON keys are the wire format shared with the other peers; renaming one breaks the
// handshake with them, while the C++ member names can change freely.
ZARVO_RECORD_DEFINE(HandshakeReq, "peer", ZARVO_FIELD(ClientID, "ClientID", R"(json:"clientID")"),
                    ZARVO_FIELD(Version, "Version", R"(json:"version")"));
ZARVO_RECORD_DEFINE(HandshakeResp, "peer", ZARVO_FIELD(ServerID, "ServerID", R"(json:"serverID")"),
                    ZARVO_FIELD(SharedSystem, "SharedSystem", R"(json:"sharedSystem")"),
                    ZARVO_FIELD(Surface, "Surface", R"(json:"surface")"));
// Describes the JSON form of a call. A binary call does not use this record: its id comes in a
// header and its body is the payload itself.
ZARVO_RECORD_DEFINE(InvokeReq, "peer", ZARVO_FIELD(CallID, "CallID", R"(json:"callID")"),
                    ZARVO_FIELD(Payload, "Payload", R"(json:"payload,omitempty")"));

namespace {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

// Answer texts.
constexpr std::string_view kMethodNotAllowed = "method not allowed";
// Both handlers give this one text for every refused authentication, so the caller is not told
// whether the peer id, the scheme or the secret was wrong.
constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kInvalidJSON = "invalid json";
constexpr std::string_view kMissingCallID = "missing callID";
constexpr std::string_view kInvalidCallID = "invalid callID";
constexpr std::string_view kTargetNotFound = "target actor not found";
// Sent when a call cannot be started; the cause is left out. An error that comes back as the reply
// to a unary call is passed on with its text.
constexpr std::string_view kInvokeFailed = "invoke failed";

constexpr std::string_view kHeaderPeerID = "X-Peer-ID";
constexpr std::string_view kHeaderPeerCallID = "X-Peer-Call-ID";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBinaryType = "application/octet-stream";
// Goes into the caller-role header of each forwarded call, so the target can tell a peer's call
// from others.
constexpr std::string_view kRolePeer = "peer";
// Bounds every peer call, unary or streaming.
constexpr std::chrono::seconds kInvokeTimeout{30};

// Compares without an early exit, so the time taken tells nothing of how
// much of a guessed secret was right.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are compared up front because the loop wraps around `b`: "abab" against "ab" finds
  // no differing byte, and only this initial 1 makes the result false.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // An empty `b` is replaced by 0, since taking the index modulo its size would divide by zero.
    diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return diff == 0;
}

gw::HttpResponse MethodNotAllowed() {
  gw::HttpResponse r = gw::ErrorResponse(405, kMethodNotAllowed);
  // HTTP requires a 405 answer to name the allowed methods.
  r.headers.Set("Allow", "POST");
  return r;
}

// Request bodies are read under the lenient rules used for every frame.
bool ClassicRead(std::string_view body, const zs::NativeType* t, void* target) {
  zt::JSONReadOptions options;
  options.mode = zt::JSONMode::kClassic;
  // The parse error is reduced to false here, so callers can answer only with the fixed "invalid
  // json" text.
  return static_cast<bool>(zt::UnmarshalJSON(body, t, target, options));
}

}  // namespace

PeerAuthenticator::~PeerAuthenticator() = default;

// Works out who claims to call, picks that peer's secret, then compares it with the bearer token.
// A request without X-Peer-ID counts as the default peer; if no default is set either, it is
// refused.
std::optional<std::string> SharedSecretAuthenticator::Authenticate(const gw::HttpRequest& request) const {
  std::string peer(request.headers.Get(kHeaderPeerID));
  if (peer.empty()) peer = DefaultPeerID;
  if (peer.empty()) return std::nullopt;
  std::string_view secret;
  // The default peer is checked against Secret alone, even if PeerSecrets has an entry under the
  // same name.
  if (peer == DefaultPeerID) {
    secret = Secret;
  } else if (auto it = PeerSecrets.find(peer); it != PeerSecrets.end()) {
    secret = it->second;
  }
  // Covers an unknown peer as well as one with an empty secret. Without this line, "Bearer "
  // followed by nothing would match an empty secret, as two empty strings compare equal.
  if (secret.empty()) return std::nullopt;
  std::string_view given = request.headers.Get("Authorization");
  // The match is exact, including case and the single space: "bearer x" is refused.
  if (!given.starts_with(kBearer)) return std::nullopt;
  if (!ConstantTimeEqual(given.substr(kBearer.size()), secret)) return std::nullopt;
  return peer;
}

Server::Server(std::shared_ptr<gw::AppHost> app, std::shared_ptr<protocol::Manager> manager,
               std::shared_ptr<const PeerAuthenticator> auth, std::string server_id, std::string server_version)
    : app_(std::move(app)),
      manager_(std::move(manager)),
      auth_(std::move(auth)),
      server_id_(std::move(server_id)),
      server_version_(std::move(server_version)) {}

std::shared_ptr<Server> Server::New(std::shared_ptr<gw::AppHost> app, std::shared_ptr<protocol::Manager> manager,
                                    std::shared_ptr<const PeerAuthenticator> auth, std::string server_id,
                                    std::string server_version) {
  // The server must be owned by a shared_ptr, because RegisterRoutes calls weak_from_this and
  // HandleInvoke calls shared_from_this.
  return std::make_shared<Server>(std::move(app), std::move(manager), std::move(auth), std::move(server_id),
                                  std::move(server_version));
}

void Server::RegisterRoutes(gw::Router& router) {
  // The routes hold the server weakly, so the router does not keep it alive; once it is gone they
  // answer 404. While a handler runs, the locked pointer keeps it in place.
  std::weak_ptr<Server> weak = weak_from_this();
  router.Handle(std::string(kRouteHandshake), [weak](gw::HttpRequest& req, gw::Responder respond) {
    if (auto self = weak.lock()) return self->HandleHandshake(req, std::move(respond));
    respond(gw::ErrorResponse(404, "404 page not found"));
  });
  router.Handle(std::string(kRouteInvoke), [weak](gw::HttpRequest& req, gw::Responder respond) {
    if (auto self = weak.lock()) return self->HandleInvoke(req, std::move(respond));
    respond(gw::ErrorResponse(404, "404 page not found"));
  });
}

// Authenticates before looking at the body, then registers the peer, and answers with the services
// exported to it. Each failing step answers and returns, so later steps can rely on the earlier
// ones.
void Server::HandleHandshake(gw::HttpRequest& req, gw::Responder respond) {
  if (req.method != "POST") return respond(MethodNotAllowed());
  std::optional<std::string> peer = auth_->Authenticate(req);
  if (!peer) return respond(gw::ErrorResponse(401, kUnauthorized));
  HandshakeReq hs;
  // The body is optional. Without one, the client id is taken from the authenticated peer and the
  // version is registered as it stands in a fresh record.
  if (!req.body.empty()) {
    if (!ClassicRead(req.body, zs::TypeOf<HandshakeReq>(), &hs)) return respond(gw::ErrorResponse(400, kInvalidJSON));
  }
  // A peer registers under its own authenticated identity only: naming
  // another would replace that peer's binding.
  if (hs.ClientID.empty()) hs.ClientID = *peer;
  if (hs.ClientID != *peer) {
    return respond(gw::ErrorResponse(
        403, fmt::format("client id {} does not match peer {}", zb::Quote(hs.ClientID), zb::Quote(*peer))));
  }
  // Must come before ExportForPeer and IsQuillnestPeer below, which ask the manager about the peer
  // registered here.
  if (zb::Status st = manager_->RegisterQuillnestPeer(hs.ClientID, hs.Version); !st) {
    return respond(gw::ErrorResponse(400, "register peer: " + st.error().Text()));
  }
  zb::Result<std::vector<protocol::ExportedService>> surface = manager_->ExportForPeer(hs.ClientID);
  if (!surface) return respond(gw::ErrorResponse(500, "export surface: " + surface.error().Text()));
  HandshakeResp resp{.ServerID = server_id_,
                     .SharedSystem = manager_->IsQuillnestPeer(hs.ClientID).same_version,
                     .Surface = std::nullopt};
  // With nothing exported, Surface stays unset instead of holding an empty list.
  if (!surface->empty()) resp.Surface = std::move(*surface);
  zb::Result<std::string> json = zt::MarshalJSON(resp);
  if (!json) return respond(gw::ErrorResponse(500, json.error().Text()));
  respond(gw::JSONResponse(200, *json + "\n"));
}

// Does the quick checks on the calling thread (method, identity, call id, exposure) and leaves the
// call itself to Invoke on another job.
void Server::HandleInvoke(gw::HttpRequest& req, gw::Responder respond) {
  if (req.method != "POST") return respond(MethodNotAllowed());
  std::optional<std::string> peer = auth_->Authenticate(req);
  if (!peer) return respond(gw::ErrorResponse(401, kUnauthorized));
  // The header is compared whole, so a type with parameters after it is read as JSON.
  const bool binary = req.headers.Get("Content-Type") == kBinaryType;
  std::string call_id;
  // Stays empty when a JSON request has no body or no payload.
  zs::Any payload;
  if (binary) {
    call_id = std::string(req.headers.Get(kHeaderPeerCallID));
    payload = zs::Bytes(std::move(req.body));
  } else if (!req.body.empty()) {
    InvokeReq ir;
    if (!ClassicRead(req.body, zs::TypeOf<InvokeReq>(), &ir)) return respond(gw::ErrorResponse(400, kInvalidJSON));
    call_id = std::move(ir.CallID);
    payload = std::move(ir.Payload);
  }
  // A JSON request with an empty body also ends here, as nothing has set the id.
  if (call_id.empty()) return respond(gw::ErrorResponse(400, kMissingCallID));
  // The last dot separates service from call: "a.b.run" belongs to service "a.b". An id with no
  // dot ("run") or with its only dot in front (".run") names no service and gets 400.
  const std::size_t dot = call_id.rfind('.');
  if (dot == std::string::npos || dot == 0) return respond(gw::ErrorResponse(400, kInvalidCallID));
  const std::string service = call_id.substr(0, dot);
  // The one place where exposure is checked. Invoke does not repeat it, so any new path to Invoke
  // has to make this check first.
  if (!manager_->IsServiceExposedToPeer(*peer, service)) {
    return respond(
        gw::ErrorResponse(403, fmt::format("service {} not exposed to peer {}", zb::Quote(service), zb::Quote(*peer))));
  }
  // The call may wait up to its time limit: it runs on a job of its own, not
  // on the connection's I/O thread.
  wendrel::concurrency::Go([self = shared_from_this(), peer = std::move(*peer), call_id = std::move(call_id),
                            payload = std::move(payload), binary, ctx = req.ctx,
                            respond = std::move(respond)]() mutable {
    // `self` keeps the server alive until the job ends, even if its owner drops it meanwhile. The
    // lambda is mutable so that the captures can be moved out.
    self->Invoke(std::move(peer), std::move(call_id), std::move(payload), binary, std::move(ctx), std::move(respond));
  });
}

// Runs one checked call and turns its outcome into an HTTP answer according to the call's mode. It
// may block, and each path through it uses `respond` exactly once.
void Server::Invoke(std::string peer_id, std::string call_id, zs::Any payload, bool binary,
                    wendrel::concurrency::ContextPtr ctx, gw::Responder respond) {
  const std::string service = call_id.substr(0, call_id.rfind('.'));
  wendrel::actor::RefPtr target = app_->LookupService(service);
  // When no service has that name, the call goes to the app's own actor; 404 is left for the case
  // where that is missing too.
  if (!target) target = app_->Self();
  if (!target) return respond(gw::ErrorResponse(404, kTargetNotFound));
  // Built on the request's context, so the call ends with the request or after 30 seconds,
  // whichever comes first. Every path below has to see that `release` runs.
  auto [call_ctx, release] = wendrel::concurrency::WithTimeout(ctx, kInvokeTimeout);
  // Filled from the authenticated peer id and the checked service name; nothing is copied from the
  // request's own headers, so a client cannot choose its role or identity here.
  const std::vector<wendrel::message::Headers> headers{{
      {std::string(wendrel::message::kHeaderCallerRole), std::string(kRolePeer)},
      {std::string(wendrel::message::kHeaderPeerID), peer_id},
      {std::string(wendrel::message::kHeaderPeerService), service},
  }};
  zb::Result<wendrel::actor::CallPtr> started = target->Invoke(call_ctx, call_id, payload, headers);
  // A result that holds a null call is treated like a failed start, since the code below uses the
  // call without checking it again.
  if (!started || !*started) {
    release();
    return respond(gw::ErrorResponse(500, kInvokeFailed));
  }
  wendrel::actor::CallPtr call = *started;
  // The time limit, or the client going away, cancels the call.
  const auto watch = call_ctx->Done().OnNotify([call] { call->Cancel(); });
  gw::HttpResponse out;
  const std::string& mode = call->Mode();
  if (mode == wendrel::invoke::kModeUnary) {
    // Blocks this job until the reply comes or the call is cancelled through the watch.
    zb::Result<std::string> reply = call->RecvRaw();
    if (!reply) {
      out = gw::ErrorResponse(500, reply.error().Text());
    } else {
      out.headers.Set("Content-Type", std::string(binary ? kBinaryType : "application/json"));
      // An empty reply is still a success, answered with 204 for no content.
      out.status = reply->empty() ? 204 : 200;
      out.body = std::move(*reply);
    }
  } else if (mode == wendrel::invoke::kModeStream) {
    // Chunks go out as events while they come; the time limit and the watch
    // stay until the stream has ended.
    return respond(gw::CallEventStream(call, [call_ctx = call_ctx, watch, release = release] {
      // Does the cleanup that this branch skips by returning early. The lambda owns copies of the
      // context and of `release`, because Invoke has returned long before a stream ends.
      call_ctx->Done().RemoveOnNotify(watch);
      release();
    }));
  } else if (mode == wendrel::invoke::kModeTell) {
    // A tell has no reply to wait for, so the answer says only that the call was accepted.
    out.status = 202;
  }
  // The watch goes first, so that releasing the time limit cannot reach Cancel on a call that has
  // already finished.
  call_ctx->Done().RemoveOnNotify(watch);
  (void)call->Close();
  release();
  respond(std::move(out));
}

// Node 7 becomes "quillnest-7".
std::string ServerIDFor(std::uint16_t node_id) { return fmt::format("quillnest-{}", node_id); }

std::shared_ptr<Server> NewDefaultServer(std::shared_ptr<gw::AppHost> app, std::shared_ptr<protocol::Manager> manager,
                                         std::uint16_t node_id, std::string version, std::string default_peer_id) {
  auto auth = std::make_shared<SharedSecretAuthenticator>();
  auth->DefaultPeerID = std::move(default_peer_id);
  // If the variable gives no value, Secret is left as constructed; while it is empty, Authenticate
  // refuses the default peer. PeerSecrets is not filled here.
  if (std::optional<std::string> secret = util::SecretEnv(kEnvPeerSecret)) auth->Secret = std::move(*secret);
  return Server::New(std::move(app), std::move(manager), std::move(auth), ServerIDFor(node_id), std::move(version));
}

}  // namespace quillnest::peer
