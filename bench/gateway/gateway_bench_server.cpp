// A gateway to measure: a container with one echo actor and the gateway
// server on loopback. Prints "addr=<host:port> target=<actor id>
// token=<access token>" once it serves, then serves until its standard
// input closes. Driven by run.sh.
//
//   gateway_bench_server [listen address, default 127.0.0.1:0]
//
// Callers authenticate as the program's page does: with a signed access
// token of an active account (here "bench", role "user"), in the query or
// as a bearer header, checked by the program's own URL authentication. A
// caller without it is anonymous and refused, so a figure taken without
// the token counts refusals.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/auth/account_ledger.h"
#include "pkg/auth/jwt.h"
#include "pkg/gateway/url_auth.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/server.h"

namespace {

namespace zb = zarvo::base;
using namespace wendrel;  // NOLINT: a small program

constexpr std::string_view kAccount = "bench";

// Answers "bench.echo" with the text it was given. It changes nothing, and
// says so: a callable without an effect counts as irreversible, which only
// an administrator may call.
class EchoActor final : public actor::Actor {
 public:
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    return ctx->Register("bench.echo",
                         [](actor::PureContextPtr, std::string text) -> zb::Result<std::string> { return text; },
                         {actor::WithVisibility(actor::kVisibilityPublic), actor::WithEffect("none")});
  }
  zb::Status OnStop(const actor::ContextPtr&) override { return {}; }
  std::string Type() const override { return "bench"; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  // A signing key of this run's own, and the one account it signs for.
  quillnest::auth::JWTConfig jwt;
  jwt.Issuer = "quillnest-bench";
  jwt.ExpiryTime = std::chrono::hours(12);
  jwt.Secret = quillnest::auth::Manager(jwt).IssueRefreshToken();
  auto tokens = std::make_shared<const quillnest::auth::Manager>(jwt);
  auto accounts = std::make_shared<quillnest::auth::AccountLedger>();
  accounts->Replace({{std::string(kAccount), {.generation = 0, .active = true}}});
  auto issued = tokens->Issue(kAccount, kAccount, {"user"});
  if (!issued) {
    std::cerr << "gateway_bench_server: " << issued.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<gateway::Server> server;
  auto made = app::New({
      app::WithNamespace("qnbench"),
      app::WithGateway([&](app::App& host, const app::Config&) -> zb::Result<std::shared_ptr<app::GatewayServer>> {
        server = gateway::Server::New(gateway::NewAppHost(host));
        server->SetAddr(addr);
        server->WithURLAuth(quillnest::gateway::NewURLAuth(tokens, accounts));
        return gateway::AsGatewayServer(server);
      }),
  });
  if (!made) {
    std::cerr << "gateway_bench_server: " << made.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<app::App> app = *made;
  auto [ctx, cancel] = concurrency::WithCancel(nullptr);
  concurrency::Signal done;
  concurrency::Go([app, ctx = ctx, done] {
    (void)app->Run(ctx);
    done.Notify();
  });
  if (!app->GatewayReady().WaitFor(std::chrono::seconds(30))) {
    std::cerr << "gateway_bench_server: gateway not ready\n";
    return 1;
  }
  auto echo = app->Spawn(actor::Props([] { return std::make_shared<EchoActor>(); }), "bench");
  if (!echo) {
    std::cerr << "gateway_bench_server: " << echo.error().Text() << "\n";
    return 1;
  }
  std::cout << "addr=" << server->Addr() << " target=" << (*echo)->ID().String() << " token=" << issued->AccessToken
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  cancel();
  done.WaitFor(std::chrono::seconds(10));
  return 0;
}
