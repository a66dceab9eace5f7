// The cookie bridge: the system actor "cookiebridge" that carries one
// site's login cookies from the user's own browser into a browser instance.
// A paired browser extension polls "/pending" and posts cookies to "/push";
// agents ask for a transfer with the tool "import_site" of the tool server
// at "/mcp". All three sit on one HTTP listener bound to a loopback address
// only, behind the pairing token.
//
// Guarantees:
//   - the listener binds loopback addresses (127.0.0.0/8, ::1, localhost)
//     and nothing else; a setting naming another address fails the start,
//     while a port that is taken only leaves the bridge without a listener;
//   - the pairing token is 32 random bytes as 64 hex digits, minted at
//     first start; it is stored sealed by the shared key vault, never in the
//     clear, never logged, and leaves the process only through
//     "cookiebridge.pairing_info" to an administrator;
//   - after "cookiebridge.regen_token" the previous token is refused at once;
//   - a stored state that cannot be read (it does not parse, its token does
//     not open) keeps the bridge up failed without a listener: every call
//     answers the cause naming the file, and nothing is written over it.
//
// Concurrency: `mu_` guards the token, the listener and the addresses; HTTP
// requests run on the listener's event loop and read the token under it. A
// waiting "import_site" holds no thread: its answer is written when the
// push or its timer comes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/actor/cookiebridge/api.h"
#include "pkg/actor/cookiebridge/endpoints/endpoints.h"
#include "pkg/domain/gen/cookiebridge.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::vault {
class KeyVault;
}

namespace quillnest::cookiebridge {

class Listener;

struct Options {
  persist::PersistConfig store;
  std::string key_file;  // the vault's secret
  std::string addr;      // the setting cookie_bridge_addr
};

// The store "cookiebridge", the key file beside the actors' data and the
// configured address.
Options OptionsFromConfig();

// The checked listen address: ":p" means 127.0.0.1:p, empty the default;
// the host must be localhost or a loopback address literal.
zarvo::base::Result<std::string> ResolveListenAddr(std::string_view setting);

// 64 lowercase hex digits of 32 random bytes.
zarvo::base::Result<std::string> MintToken();

// Requests that answer later (an import, a waiting tool call) run as jobs of
// their own and hold the actor until they end, so a stop that comes first
// never frees what they still use.
class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    private Bridge,
                    public std::enable_shared_from_this<Actor> {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

 private:
  void Serve(Request req, Respond respond);

  // Bridge
  zarvo::base::Result<std::int64_t> Import(const std::string& instance_id, const CookieMap& cookies) override;
  zarvo::base::Result<std::string> ResolveInstance(const std::string& want) override;
  bool Listening() override;
  std::string Addr() override;

  zarvo::base::Result<domain::CookieBridgePairingInfoResp> HandlePairingInfo(const wendrel::actor::PureContextPtr& ctx);
  zarvo::base::Result<domain::CookieBridgeRegenTokenResp> HandleRegenToken(const wendrel::actor::ContextPtr& ctx);

  const Options options_;
  std::shared_ptr<persist::Persist> store_;  // set by OnInit
  // The state's document in store_, set by OnInit; it locks itself. Once
  // found unreadable it refuses every save.
  std::unique_ptr<persist::document::Document> doc_;
  std::shared_ptr<vault::KeyVault> vault_;  // set by OnInit
  wendrel::actor::LoggerPtr logger_;        // set by OnInit
  wendrel::actor::ContextPtr ctx_;          // set by OnStart; registry calls run under it
  PendingRegistry pending_;

  mutable std::mutex mu_;
  std::string token_;                   // guarded by mu_
  std::unique_ptr<Listener> listener_;  // guarded by mu_
  std::string listener_addr_;           // guarded by mu_
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::cookiebridge
