// Process entry of the desktop workbench. Until the desktop window exists
// the program is a gateway process: it boots the actor tree with the
// system actors behind the gateway on 127.0.0.1:18080 and serves until
// SIGINT or SIGTERM. It needs no display.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "cmd/internal/actorset/actorset.h"
#include "pkg/config/config.h"
#include "pkg/logging/hook.h"
#include "pkg/logging/ring.h"
#include "pkg/logging/setup.h"
#include "pkg/persist/etcd/etcd_persist.h"
#include "pkg/persist/mongo/mongo_persist.h"
#include "pkg/persist/mysql/mysql.h"
#include "pkg/persist/oss/oss_persist.h"
#include "pkg/persist/postgres/postgres.h"
#include "pkg/persist/redis/redis_persist.h"
#include "pkg/persist/webdav/webdav_persist.h"
#include "pkg/protocol/catalogue_fragment.h"
#include "pkg/protocol/publish.h"
#include "pkg/runtime/registry.h"
#include "pkg/runtime/root.h"
#include "pkg/version/version.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/server.h"
#include "wendrel/id/actor_id.h"

namespace {

namespace qn = quillnest;
namespace wapp = wendrel::app;

constexpr const char* kNamespace = "quillnest";
constexpr const char* kGatewayAddr = "127.0.0.1:18080";
// Node 1's root: creation time 0, runtime slot 1, incarnation 0, sequence 1.
constexpr const char* kRootID = "00000000000000010000000000000001";

int Fail(const std::string& text) {
  fmt::print(stderr, "quillnest-desktop: {}\n", text);
  return 1;
}

}  // namespace

int main() {
  // SIGINT and SIGTERM are taken by one waiting task below; blocking them
  // before any thread starts keeps every thread from being interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The network store backends, before the settings name one of them.
  qn::persist::etcd::Register();
  qn::persist::mongo::Register();
  qn::persist::mysql::Register();
  qn::persist::oss::Register();
  qn::persist::postgres::Register();
  qn::persist::redis::Register();
  qn::persist::webdav::Register();
  // The settings come first: every later step reads them, and a bad file
  // stops the process here.
  qn::config::Init();
  fmt::print("quillnest-desktop {} ({})\n", qn::version::Version(), qn::version::Channel());
  std::fflush(stdout);

  const std::string data_dir = qn::config::ResolveDataDir(qn::config::Get().DataDir);
  // Backend logs before anything else logs: the ring answers "/logs" and
  // streams to the page, the store keeps the lines across restarts.
  auto logging = qn::logging::OpenBackendLogging({.data_dir = data_dir,
                                                  .backend_logs = qn::config::Get().BackendLogs,
                                                  .retention_days = qn::config::Get().LogsRetentionDays});
  if (!logging) return Fail("runtime: logging: " + logging.error().Text());
  std::shared_ptr<qn::logging::Ring> ring = logging->ring;
  // On every way out: what waits in the stream and the store is delivered.
  struct CloseLogs {
    qn::logging::BackendLogging& logging;
    ~CloseLogs() {
      if (zarvo::base::Status st = qn::logging::CloseBackendLogging(logging); !st) {
        fmt::print(stderr, "quillnest-desktop: closing the logs: {}\n", st.error().Text());
      }
    }
  } close_logs{*logging};
  auto registry =
      qn::runtime::LoadRegistry((std::filesystem::path(data_dir) / qn::runtime::kRegistryFileName).string());
  if (!registry) return Fail("runtime: registry: " + registry.error().Text());
  std::shared_ptr<qn::runtime::Registry> reg = std::move(*registry);
  reg->SetNodeID("1");

  // The root hands the start order to the container, which exists only
  // after New; the slot is filled before Run boots anything.
  auto host = std::make_shared<wapp::App*>(nullptr);
  auto root = std::make_shared<qn::runtime::RootActor>(
      qn::actorset::Default(), reg, [host](std::vector<std::string> order, std::map<std::string, std::string> ids) {
        (*host)->SetChildStartOrder(std::move(order), std::move(ids));
      });
  // The schema-id manager over the catalogue: the container imports its
  // static schemas and actors find it as the resource "protocol.manager".
  auto manager =
      qn::protocol::NewCatalogueManager({qn::protocol::WithLocalVersion(std::string(qn::version::Version()))});
  if (!manager) return Fail("runtime: protocol manager: " + manager.error().Text());
  auto manager_options = qn::protocol::ManagerBootOptions(*manager);
  if (!manager_options) return Fail("runtime: protocol manager: " + manager_options.error().Text());

  std::vector<wapp::Option> options{
      wapp::WithNamespace(kNamespace),
      wapp::WithStrictHandlers(true),
      wapp::WithBinaryOnly(true),
      wapp::WithRootID(*wendrel::id::Parse(kRootID)),
      wapp::WithRootActor([root] { return root; }),
      wapp::WithLogHook(qn::logging::NewRingLogHook(ring)),
      wapp::WithGateway(
          [ring](wapp::App& app, const wapp::Config&) -> zarvo::base::Result<std::shared_ptr<wapp::GatewayServer>> {
            auto server = wendrel::gateway::Server::New(wendrel::gateway::NewAppHost(app));
            server->SetAddr(kGatewayAddr);
            server->SetLogProvider(ring);
            return wendrel::gateway::AsGatewayServer(server);
          }),
  };
  options.insert(options.end(), manager_options->begin(), manager_options->end());
  auto made = wapp::New(options);
  if (!made) return Fail("runtime: " + made.error().Text());
  std::shared_ptr<wapp::App> app = *made;
  *host = app.get();

  // Ends the run on the first stop signal.
  wendrel::concurrency::DefaultRunner().Go([app, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (void)app->Shutdown(wendrel::concurrency::Background());
  });
  wendrel::concurrency::DefaultRunner().Go([app] {
    if (app->GatewayReady().WaitFor(std::chrono::seconds(60))) {
      fmt::print("quillnest-desktop: gateway listening on {}\n", kGatewayAddr);
      std::fflush(stdout);
    }
  });
  (void)app->Run(wendrel::concurrency::Background());
  // Wake the signal task if boot ended on its own.
  kill(getpid(), SIGTERM);
  *host = nullptr;
  if (zarvo::base::Status st = root->InitError(); !st) return Fail(st.error().Text());
  return 0;
}
