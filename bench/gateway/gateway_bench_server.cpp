// A gateway to measure: a container with one echo actor and the gateway
// server on loopback. Prints "addr=<host:port> target=<actor id>" once it
// serves, then serves until its standard input closes. Driven by run.sh.
//
//   gateway_bench_server [listen address, default 127.0.0.1:0]
//
// Every caller is signed in as "bench" with the role "user", so "/api/"
// and WebSocket calls reach the echo actor without a token.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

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

// Answers "bench.echo" with the text it was given.
class EchoActor final : public actor::Actor {
 public:
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    return ctx->Register("bench.echo",
                         [](actor::PureContextPtr, std::string text) -> zb::Result<std::string> { return text; },
                         {actor::WithVisibility(actor::kVisibilityPublic)});
  }
  zb::Status OnStop(const actor::ContextPtr&) override { return {}; }
  std::string Type() const override { return "bench"; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  std::shared_ptr<gateway::Server> server;
  auto made = app::New({
      app::WithNamespace("qnbench"),
      app::WithGateway([&](app::App& host, const app::Config&) -> zb::Result<std::shared_ptr<app::GatewayServer>> {
        server = gateway::Server::New(gateway::NewAppHost(host));
        server->SetAddr(addr);
        server->WithURLAuth([](const concurrency::ContextPtr&, const gateway::QueryValues&,
                               gateway::AppHost&) -> zb::Result<gateway::CallerIdentity> {
          return gateway::CallerIdentity{"user", "bench"};
        });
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
  std::cout << "addr=" << server->Addr() << " target=" << (*echo)->ID().String() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  cancel();
  done.WaitFor(std::chrono::seconds(10));
  return 0;
}
