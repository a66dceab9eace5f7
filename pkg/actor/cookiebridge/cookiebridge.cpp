// The cookie bridge's actor: its sealed state, its calls, the listener's
// routes and the imports through the browser registry.
#include "pkg/actor/cookiebridge/cookiebridge.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/browsermanager/api.h"
#include "pkg/actor/cookiebridge/listener/listener.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::cookiebridge {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace bm = browsermanager;
using zb::Result;
using zb::Status;

namespace {

// The stored state; the token in its sealed form.
struct BridgeState {
  std::string PairingToken;
};
ZARVO_RECORD(BridgeState, "cookiebridge", ZARVO_FIELD(PairingToken, "PairingToken", R"(json:"pairingToken")"));

constexpr std::string_view kDocName = "cookiebridge";
constexpr std::string_view kKeyFileName = "cookiebridge.key";
constexpr std::string_view kCallerSubject = "quillnest-cookiebridge";
constexpr std::string_view kPairingInfoDescription =
    "Return the Cookie Bridge loopback endpoints (MCP URL, extension push/poll URLs) and pairing token. For pairing "
    "the Chrome extension and configuring the MCP server row; the token is a local secret — paste it only into the "
    "extension and the MCP server config.";
constexpr std::string_view kRegenTokenDescription =
    "Mint a fresh Cookie Bridge pairing token. The previous token stops working immediately; re-pair the Chrome "
    "extension and update the MCP server Authorization header afterwards.";

zs::Any S(std::string_view s) { return zs::Any(std::string(s)); }

bool IsLoopbackLiteral(std::string_view host) {
  if (host == "::1") return true;
  int parts[4];
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const char* b = host.data() + at;
    const char* e = host.data() + host.size();
    auto [p, ec] = std::from_chars(b, e, parts[i]);
    if (ec != std::errc() || p == b || parts[i] < 0 || parts[i] > 255) return false;
    at = static_cast<std::size_t>(p - host.data());
    if (i < 3) {
      if (at >= host.size() || host[at] != '.') return false;
      ++at;
    }
  }
  return at == host.size() && parts[0] == 127;
}

// The headers of the bridge's calls to the registry.
std::vector<wendrel::message::Headers> CallerHeaders() {
  return {{{std::string(wendrel::message::kHeaderCallerRole), std::string(policy::kRoleAdmin)},
           {std::string(wendrel::message::kHeaderCallerSubject), std::string(kCallerSubject)}}};
}

template <class T>
Result<T> DecodeReply(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* raw = v.Get<zs::Bytes>()) {
    json = raw->str();
  } else {
    Result<std::string> m = zarvo::transport::MarshalJSON(v);
    if (!m) return zb::Fail(m.error());
    json = *m;
  }
  T out{};
  if (Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  o.addr = config::Get().CookieBridgeAddr;
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

// The settings file states the default; the two must not drift apart.
static_assert(kDefaultAddr == config::kDefaultCookieBridgeAddr);

Result<std::string> ResolveListenAddr(std::string_view setting) {
  std::string value(setting);
  if (value.starts_with(":")) value = "127.0.0.1" + value;
  if (value.empty()) value = std::string(kDefaultAddr);
  const std::size_t colon = value.rfind(':');
  std::string host;
  if (colon == std::string::npos) {
    return zb::Fail(
        zb::Error(fmt::format("cookiebridge: invalid cookie_bridge_addr {:?}: address {}: missing port in "
                              "address",
                              std::string(setting), value)));
  }
  host = value.substr(0, colon);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) {
      return zb::Fail(
          zb::Error(fmt::format("cookiebridge: invalid cookie_bridge_addr {:?}: address {}: missing ']' in address",
                                std::string(setting), value)));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return zb::Fail(
        zb::Error(fmt::format("cookiebridge: invalid cookie_bridge_addr {:?}: address {}: too many colons in address",
                              std::string(setting), value)));
  }
  if (host == "localhost") return value;
  if (!IsLoopbackLiteral(host)) {
    return zb::Fail(
        zb::Error(fmt::format("cookiebridge: cookie_bridge_addr {:?} must bind loopback", std::string(setting))));
  }
  return value;
}

Result<std::string> MintToken() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return zb::Fail(zb::Error("cookiebridge: mint token: RAND_bytes failed"));
  std::string out;
  out.reserve(64);
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

Actor::Actor(Options options) : options_(std::move(options)) {}

Actor::~Actor() {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lk(mu_);
    l = std::move(listener_);
  }
  if (l) l->Stop();
}

// State ------------------------------------------------------------------------

Status Actor::Load() {
  BridgeState st;
  std::string token;
  const persist::document::Outcome got = doc_->Load(persist::ValueRef::Of(st), [&]() -> Status {
    if (st.PairingToken.empty()) return {};
    Result<std::string> opened = vault_->Unseal(st.PairingToken);
    if (!opened) return zb::Fail(opened.error());
    token = std::move(*opened);
    return {};
  });
  if (got == persist::document::Outcome::kUnreadable) return zb::Fail(*doc_->Unreadable());
  const bool first = token.empty();
  if (first) {
    Result<std::string> minted = MintToken();
    if (!minted) return zb::Fail(minted.error());
    token = std::move(*minted);
  }
  {
    std::lock_guard lk(mu_);
    token_ = token;
  }
  // A first token, or one still stored in the clear, is written sealed now.
  if (first || !st.PairingToken.starts_with(vault::kSealedPrefix)) {
    if (Status s = Save(); !s) {
      return zb::Fail(zb::Wrapf(s.error(), "cookiebridge: save initial state: {}", s.error().Text()));
    }
  }
  return {};
}

Status Actor::Save() {
  std::string token;
  {
    std::lock_guard lk(mu_);
    token = token_;
  }
  if (Status st = doc_->MayWrite(); !st) return st;
  Result<std::string> sealed = vault_->Seal(token);
  if (!sealed) return zb::Fail(sealed.error());
  const BridgeState state{std::move(*sealed)};
  return doc_->Save(persist::ConstValueRef::Of(state));
}

// Life cycle -------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnInit(ctx); !st) return st;
  logger_ = ctx->Logger();
  if (!store_) {
    Result<std::shared_ptr<persist::Persist>> store = persist::New(options_.store);
    if (!store) return zb::Fail(store.error());
    store_ = std::move(*store);
  }
  Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options_.key_file);
  if (!v) return zb::Fail(zb::Wrapf(v.error(), "cookiebridge: key vault: {}", v.error().Text()));
  vault_ = std::move(*v);
  doc_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, std::string(kDocName));
  Status loaded = Load();
  // Minting a fresh token would write over the stored one: the bridge stays
  // up failed, each call answering the cause.
  if (!loaded && doc_->Unreadable()) return ctx->MarkFailed(loaded.error());
  return loaded;
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx_ = ctx;
  if (Status st = ctx->Register(
          kCallPairingInfo,
          [this](const wa::PureContextPtr& c, domain::CookieBridgePairingInfoReq) { return HandlePairingInfo(c); },
          {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("none"),
           wa::WithDescription(std::string(kPairingInfoDescription))});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "cookiebridge: register pairing_info: {}", st.error().Text()));
  }
  if (Status st = ctx->Register(
          kCallRegenToken,
          [this](const wa::ContextPtr& c, domain::CookieBridgeRegenTokenReq) { return HandleRegenToken(c); },
          {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("reversible"),
           wa::WithDescription(std::string(kRegenTokenDescription))});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "cookiebridge: register regen_token: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "cookiebridge: expose: {}", st.error().Text()));
  }
  // Without its token the bridge has nothing to check a request against.
  if (doc_->Unreadable()) return {};
  Result<std::string> addr = ResolveListenAddr(options_.addr);
  if (!addr) return zb::Fail(addr.error());
  Result<std::unique_ptr<Listener>> listener =
      Listener::Start(*addr, [this](Request req, Respond respond) { Serve(std::move(req), std::move(respond)); });
  if (!listener) {
    // A port in use (another copy of the program, a test beside it) must
    // not stop the whole program from starting: the bridge stays without a
    // listener, which its "status" tool and the pairing call show.
    logger_->Error(fmt::format("cookiebridge: listen on {} (set cookie_bridge_addr in quillnest.yaml to relocate): {}",
                               *addr, listener.error().Text()),
                   {});
    return {};
  }
  std::string bound = (*listener)->Addr();
  {
    std::lock_guard lk(mu_);
    listener_ = std::move(*listener);
    listener_addr_ = bound;
  }
  logger_->Info("cookiebridge: listening", {S("addr"), S(bound)});
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lk(mu_);
    l = std::move(listener_);
  }
  if (l) l->Stop();
  // What the final save could not write is reported as the program exits;
  // a state that could not be read has nothing of this run to keep.
  Status saved = doc_ && doc_->Unreadable() ? Status{} : persist::NoteFinalSave(kServiceName, Save());
  if (Status st = Host::OnStop(ctx); !st) return st;
  return saved;
}

// HTTP -------------------------------------------------------------------------

void Actor::Serve(Request req, Respond respond) {
  std::string token;
  {
    std::lock_guard lk(mu_);
    token = token_;
  }
  if (!TokenMatches(CandidateToken(req), token)) {
    respond(Response{401, "text/plain; charset=utf-8", "unauthorized\n"});
    return;
  }
  if (req.path == "/pending") {
    respond(HandlePending(pending_));
  } else if (req.path == "/push") {
    // The import calls the browser registry: off the listener's loop.
    wc::Go([this, self = shared_from_this(), req = std::move(req), respond = std::move(respond)] {
      respond(HandlePush(req, pending_, *this));
    });
  } else if (req.path == "/mcp") {
    Scheduler sched;
    sched.go = [self = shared_from_this()](std::function<void()> job) {
      wc::Go([self, job = std::move(job)] { job(); });
    };
    // A timer only looks: the pending table that keeps its stop belongs to
    // the actor, and a timer of a stopped actor has no one left to answer.
    sched.after = [weak = weak_from_this()](int seconds, std::function<void()> fn) -> std::function<void()> {
      wc::Timer t = wc::RealClock().AfterFunc(std::chrono::seconds(seconds), [weak, fn = std::move(fn)] {
        if (const std::shared_ptr<Actor> self = weak.lock()) fn();
      });
      return [t] { (void)t.Stop(); };
    };
    HandleMcp(req, pending_, *this, sched, std::move(respond));
  } else {
    respond(Response{404, "text/plain; charset=utf-8", "404 page not found\n"});
  }
}

// Registry ---------------------------------------------------------------------

Result<std::string> Actor::ResolveInstance(const std::string& want) {
  wa::RefPtr registry = ctx_ ? ctx_->LookupService(bm::kServiceName) : nullptr;
  if (!registry) return zb::Fail(zb::Error("cookiebridge: browsermanager service not available"));
  auto [limited, cancel] = wc::WithTimeout(ctx_->Lifecycle(), std::chrono::seconds(60));
  Result<wa::CallPtr> call = registry->Invoke(limited, bm::kCallList, zs::Any(), CallerHeaders());
  if (!call || !*call) {
    cancel();
    return zb::Fail(zb::Error("cookiebridge: browsermanager.list invoke returned nil"));
  }
  Result<zs::Any> got = (*call)->Final(limited);
  (void)(*call)->Close();
  cancel();
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "cookiebridge: browsermanager.list: {}", got.error().Text()));
  Result<domain::BrowserManagerListResp> list = DecodeReply<domain::BrowserManagerListResp>(*got);
  if (!list) {
    return zb::Fail(zb::Wrapf(list.error(), "cookiebridge: decode browsermanager.list: {}", list.error().Text()));
  }
  if (!want.empty()) {
    for (const auto& inst : list->Items) {
      if (inst.Config.ID == want || inst.Config.Name == want) return inst.Config.ID;
    }
    return zb::Fail(zb::Error(fmt::format("cookiebridge: browser instance {:?} not found", want)));
  }
  if (list->Items.size() != 1) {
    return zb::Fail(zb::Error(
        fmt::format("cookiebridge: instanceId is required ({} independent instances exist)", list->Items.size())));
  }
  return list->Items.front().Config.ID;
}

Result<std::int64_t> Actor::Import(const std::string& instance_id, const CookieMap& cookies) {
  wa::RefPtr registry = ctx_ ? ctx_->LookupService(bm::kServiceName) : nullptr;
  if (!registry) return zb::Fail(zb::Error("cookiebridge: browsermanager service not available"));
  domain::BrowserManagerImportCookiesReq req;
  req.ID = instance_id;
  req.Cookies = cookies;
  auto [limited, cancel] = wc::WithTimeout(ctx_->Lifecycle(), std::chrono::seconds(60));
  Result<wa::CallPtr> call = registry->Invoke(limited, bm::kCallImportCookies, req, CallerHeaders());
  if (!call || !*call) {
    cancel();
    return zb::Fail(zb::Error("cookiebridge: browsermanager.import_cookies invoke returned nil"));
  }
  Result<zs::Any> got = (*call)->Final(limited);
  (void)(*call)->Close();
  cancel();
  if (!got) {
    return zb::Fail(zb::Wrapf(got.error(), "cookiebridge: browsermanager.import_cookies: {}", got.error().Text()));
  }
  Result<domain::BrowserManagerImportCookiesResp> resp = DecodeReply<domain::BrowserManagerImportCookiesResp>(*got);
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "cookiebridge: decode import response: {}", resp.error().Text()));
  return resp->Imported;
}

bool Actor::Listening() {
  std::lock_guard lk(mu_);
  return listener_ != nullptr;
}

std::string Actor::Addr() {
  std::lock_guard lk(mu_);
  return listener_addr_;
}

// Calls ------------------------------------------------------------------------

Result<domain::CookieBridgePairingInfoResp> Actor::HandlePairingInfo(const wa::PureContextPtr& ctx) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  domain::CookieBridgePairingInfoResp r;
  std::lock_guard lk(mu_);
  if (!listener_addr_.empty()) {
    r.McpURL = fmt::format("http://{}/mcp", listener_addr_);
    r.PushURL = fmt::format("http://{}/push", listener_addr_);
    r.PendingURL = fmt::format("http://{}/pending", listener_addr_);
    const std::string port = listener_addr_.substr(listener_addr_.rfind(':') + 1);
    std::int64_t p = 0;
    if (std::from_chars(port.data(), port.data() + port.size(), p).ec == std::errc()) r.Port = p;
  }
  r.PairingToken = token_;
  return r;
}

Result<domain::CookieBridgeRegenTokenResp> Actor::HandleRegenToken(const wa::ContextPtr& ctx) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  Result<std::string> minted = MintToken();
  if (!minted) return zb::Fail(minted.error());
  {
    std::lock_guard lk(mu_);
    token_ = *minted;
  }
  if (Status st = Save(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "cookiebridge.regen_token: {}", st.error().Text()));
  }
  logger_->Info("cookiebridge: pairing token renewed", {});
  return domain::CookieBridgeRegenTokenResp{.PairingToken = *minted};
}

}  // namespace quillnest::cookiebridge
