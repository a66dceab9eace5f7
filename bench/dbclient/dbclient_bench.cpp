// The data-store client's calls beside the stores' own benchmark tools, in
// the same run, on one loopback PostgreSQL and one loopback Redis.
//
// SQL: dbclient.read of a page of 500 rows from a table of 500 rows and 10
// columns, on a warm pool, as the page asks for it (the profile looked up,
// the pooled connection, the read-only transaction, every cell turned into
// text, the answer encoded as the runtime hands it on; decoding it is the
// page's work and left out), against `pgbench -n -f read.sql` running the
// statement the read sends. The reads come in rounds with a pgbench round
// after each, so that both see the load of the same moments (other work on
// the machine, the server settling after its start). Reports "p50_ms" over
// all reads, the tool's "reference_ms" (its average latency over all its
// rounds) and "ratio" (target: at most 2).
// Apart: a 1-row read through the call and on the backend alone, in turns,
// whose difference is what the call around a read costs.
// Redis: dbclient.query "GET k" against `redis-benchmark -t get`'s p50 on
// one connection. Reports "p50_ms", "reference_ms" and "over_ms" (target:
// at most 2 ms over).
#include <glob.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/dbclient/api.h"
#include "pkg/actor/dbclient/backend/postgres_conn.h"
#include "pkg/actor/dbclient/dbclient.h"
#include "pkg/actor/dbmanager/api.h"
#include "pkg/actor/dbmanager/dbmanager.h"
#include "pkg/domain/gen/dbclient.h"
#include "pkg/domain/gen/dbmanager.h"
#include "pkg/persist/postgres/postgres.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a benchmark sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace domain = quillnest::domain;
namespace dbc = quillnest::dbclient;
namespace dbm = quillnest::dbmanager;
using quillnest::persist::testing::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "qn_bench";
constexpr char kPassword[] = "bench-pw";
constexpr int kRows = 500;
// The statement dbclient.read sends for a page of 500 rows from offset 0.
constexpr char kReadStatement[] = "SELECT * FROM \"wide\" LIMIT 501 OFFSET 0";

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", what, why);
  std::exit(1);
}

std::string PgProgram(const std::string& name) {
  glob_t g{};
  std::string found = name;
  if (::glob(("/usr/lib/postgresql/*/bin/" + name).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[g.gl_pathc - 1];
  }
  ::globfree(&g);
  return found;
}

zb::Result<std::unique_ptr<quillnest::persist::sql::Conn>> PgAdmin(int port, const std::string& db) {
  return quillnest::persist::postgres::NewDialect()->Connect(
      {.host = "127.0.0.1", .port = std::to_string(port), .database = db, .user = kUser, .password = kPassword});
}

// PostgreSQL with a database "bench" whose table "wide" has 500 rows of
// ten columns of mixed types. Held until the program exits, whose static
// destruction stops it, so that no server outlives the run.
ServerProcess& Postgres() {
  static const std::unique_ptr<ServerProcess> server = [] {
    auto s = ServerProcess::Start({.name = "postgres",
                                   .argv = {PgProgram("postgres"), "-D", "{dir}/data", "-k", "{dir}", "-h", "127.0.0.1",
                                            "-p", "{port}", "-c", "fsync=off"},
                                   .files = {{"pw", kPassword}},
                                   .unprivileged = true,
                                   .ready = [](int port) { return PgAdmin(port, "postgres").has_value(); },
                                   .stop_signal = SIGINT},
                                  {{PgProgram("initdb"), "-D", "{dir}/data", "-U", kUser, "--pwfile={dir}/pw", "-A",
                                    "scram-sha-256", "--no-locale", "-E", "UTF8", "-N"}});
    if (!s) Die("postgres", s.error().Text());
    auto admin = PgAdmin((*s)->port(), "postgres");
    if (!admin) Die("postgres", admin.error().Text());
    if (auto st = (*admin)->Exec("CREATE DATABASE bench", {}); !st) Die("postgres", st.error().Text());
    auto db = PgAdmin((*s)->port(), "bench");
    if (!db) Die("postgres", db.error().Text());
    for (const std::string& sql : {
             std::string("CREATE TABLE wide (id integer PRIMARY KEY, name text, note text, amount numeric(12,2), "
                         "ratio double precision, paid boolean, at timestamptz, day date, code varchar(16), n bigint)"),
             fmt::format("INSERT INTO wide SELECT i, 'name ' || i, repeat('note ', 6) || i, i * 1.25, i / 7.0, "
                         "i % 2 = 0, TIMESTAMPTZ '2024-05-06 07:08:09+00' + i * INTERVAL '1 minute', "
                         "DATE '2024-01-01' + i, 'C' || lpad(i::text, 6, '0'), i::bigint * 1000003 "
                         "FROM generate_series(1, {}) AS i",
                         kRows),
         }) {
      if (auto st = (*db)->Exec(sql, {}); !st) Die("postgres", st.error().Text());
    }
    return std::move(*s);
  }();
  return *server;
}

// Redis without a password and with the key "k", stopped as the program
// exits.
ServerProcess& Redis() {
  static const std::unique_ptr<ServerProcess> server = [] {
    auto s = ServerProcess::Start({.name = "redis",
                                   .argv = {"redis-server", "--port", "{port}", "--bind", "127.0.0.1", "--dir", "{dir}",
                                            "--save", "", "--appendonly", "no"}});
    if (!s) Die("redis", s.error().Text());
    redisContext* c = redisConnect("127.0.0.1", (*s)->port());
    if (c == nullptr || c->err != 0) Die("redis", "connect");
    auto* r = static_cast<redisReply*>(redisCommand(c, "SET k hello-bench"));
    if (r == nullptr || r->type == REDIS_REPLY_ERROR) Die("redis", "SET k");
    freeReplyObject(r);
    redisFree(c);
    return std::move(*s);
  }();
  return *server;
}

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

template <class T>
T Decoded(const std::string& json) {
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

// The profile manager and the data-store client in a container of their
// own, called as the administrator as the page calls them.
class Client {
 public:
  Client() {
    dbm::Options m;
    m.store = quillnest::persist::PersistConfig{.Backend = "fs", .DataDir = dir_.path(), .Prefix = "dbmanager"};
    m.key_file = dir_.path() + "/dbmanager.key";
    auto root = wendrel::app::WithRootActor([m] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [m](const wa::ContextPtr& ctx) -> zb::Status {
        if (auto made = ctx->Spawn(wa::Props([m] { return std::make_shared<dbm::Actor>(m); }), "dbmanager"); !made) {
          return zb::Fail(made.error());
        }
        if (auto made = ctx->Spawn(wa::Props([] { return std::make_shared<dbc::Actor>(); }), "dbclient"); !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    manager_ = booted_->app->LookupService(dbm::kServiceName);
    client_ = booted_->app->LookupService(dbc::kServiceName);
  }
  ~Client() {
    (void)booted_->run->Stop();
    quillnest::persist::SetCredentialResolver(nullptr);
  }

  wa::CallPtr Invoke(std::string_view call_id, const zs::Any& payload) {
    wendrel::message::Headers headers{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                      {std::string(wendrel::message::kHeaderCallerSubject), "bench"}};
    const wa::RefPtr& to = call_id.starts_with("dbmanager.") ? manager_ : client_;
    return booted_->app->InvokeAsCaller(nullptr, to, call_id, payload, {headers});
  }
  // The answer's encoded bytes, read as the gateway reads them to send them
  // on: undecoded.
  std::string Answer(std::string_view call_id, const zs::Any& payload) {
    wa::CallPtr call = Invoke(call_id, payload);
    zb::Result<std::string> raw = call->RecvRaw();
    (void)call->Close();
    if (!raw) Die(call_id, raw.error().Text());
    return std::move(*raw);
  }
  template <class T>
  T Call(std::string_view call_id, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(call_id, payload)->Final(wendrel::concurrency::Background());
    if (!v) Die(call_id, v.error().Text());
    return As<T>(*v);
  }

  std::string Save(domain::DbProfileSaveReq req) {
    return Call<domain::DbProfileSaveResp>(dbm::kCallProfileSave, req).Profile.ID;
  }

 private:
  quillnest::persist::testing::TempDir dir_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr manager_;
  wa::RefPtr client_;
};

Client& TheClient() {
  static Client* c = new Client();
  return *c;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The standard output of a command line, or the failure.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die(cmd, "popen");
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (::pclose(p) != 0) Die(cmd, out);
  return out;
}

// pgbench's average latency in ms for the read statement on one client.
double PgbenchLatencyMs(int transactions) {
  quillnest::persist::testing::TempDir dir;
  const std::string script = dir / "read.sql";
  std::ofstream(script) << kReadStatement << ";\n";
  const std::string out =
      Output(fmt::format("PGPASSWORD={} {} -n -c 1 -t {} -f {} -h 127.0.0.1 -p {} -U {} bench 2>&1", kPassword,
                         PgProgram("pgbench"), transactions, script, Postgres().port(), kUser));
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(latency average = ([0-9.]+) ms)"))) Die("pgbench", out);
  return std::stod(m[1]);
}

// redis-benchmark's p50 in ms for GET on one connection.
double RedisBenchmarkP50Ms(int requests) {
  const std::string out =
      Output(fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c 1 -n {} -t get --csv 2>&1", Redis().port(), requests));
  // "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",...
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"re("GET","[0-9.]+","[0-9.]+","[0-9.]+","([0-9.]+)")re"))) {
    Die("redis-benchmark", out);
  }
  return std::stod(m[1]);
}

// Reads and pgbench take turns: kReadRounds rounds of reads, each followed
// by pgbench running kPgbenchRoundTransactions transactions.
constexpr int kReadRounds = 10;
constexpr int kPgbenchRoundTransactions = 100;

void BM_Read500RowsWarmPool(benchmark::State& state) {
  Client& c = TheClient();
  const std::string id = c.Save({.Name = "bench",
                                 .Backend = "postgres",
                                 .Endpoint = "127.0.0.1:" + std::to_string(Postgres().port()),
                                 .Database = "bench",
                                 .Username = kUser,
                                 .Password = kPassword});
  const domain::DbReadReq req{.ProfileID = id, .Path = "bench.wide", .Limit = kRows, .Offset = 0};
  // Warm: the pooled connection is dialled and its session open.
  if (auto rows = c.Call<domain::DbRows>(dbc::kCallRead, req); rows.Rows.size() != kRows || rows.Columns.size() != 10) {
    state.SkipWithError("the warm-up read did not return 500 rows of 10 columns");
    return;
  }
  const auto per_round = std::max<benchmark::IterationCount>(state.max_iterations / kReadRounds, 1);
  std::vector<double> ms;
  std::vector<double> reference_rounds;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string answer = c.Answer(dbc::kCallRead, req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Checked outside the timing: the page, not the program, decodes it.
    state.PauseTiming();
    if (Decoded<domain::DbRows>(answer).Rows.size() != kRows) state.SkipWithError("a read returned fewer rows");
    if (static_cast<benchmark::IterationCount>(ms.size()) % per_round == 0) {
      reference_rounds.push_back(PgbenchLatencyMs(kPgbenchRoundTransactions));
    }
    state.ResumeTiming();
  }
  const double p50 = Median(std::move(ms));
  // The rounds are of equal size: their mean is the tool's average over all
  // its transactions.
  double reference = 0;
  for (double r : reference_rounds) reference += r;
  if (!reference_rounds.empty()) reference /= static_cast<double>(reference_rounds.size());
  state.counters["p50_ms"] = p50;
  state.counters["reference_ms"] = reference;
  state.counters["ratio"] = reference > 0 ? p50 / reference : 0;
}
BENCHMARK(BM_Read500RowsWarmPool)->Unit(benchmark::kMillisecond)->Iterations(300);

// The same read on the backend alone, without the actor, the profile lookup
// and the answer's encoding: what the call adds is the difference.
void BM_Read500RowsBackendAlone(benchmark::State& state) {
  auto conn = dbc::backend::OpenPostgres(wendrel::concurrency::Background(), {.host = "127.0.0.1",
                                                                              .port = std::to_string(Postgres().port()),
                                                                              .database = "bench",
                                                                              .user = kUser,
                                                                              .password = kPassword});
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto rows = (*conn)->Read(wendrel::concurrency::Background(), "bench.wide", kRows, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!rows || rows->Rows.size() != kRows) state.SkipWithError("a read returned fewer rows");
  }
  (void)(*conn)->Close();
  state.counters["p50_ms"] = Median(std::move(ms));
}
BENCHMARK(BM_Read500RowsBackendAlone)->Unit(benchmark::kMillisecond)->Iterations(300);

// What the call adds around a read, apart from the rows: a 1-row read
// through the call and on the backend alone, taken in turns so that both
// see the same load. Reports both p50s and "around_ms", their difference
// (the actor call, the profile and the pool).
void BM_CallAroundOneRowRead(benchmark::State& state) {
  Client& c = TheClient();
  const std::string id = c.Save({.Name = "one-row",
                                 .Backend = "postgres",
                                 .Endpoint = "127.0.0.1:" + std::to_string(Postgres().port()),
                                 .Database = "bench",
                                 .Username = kUser,
                                 .Password = kPassword});
  const domain::DbReadReq req{.ProfileID = id, .Path = "bench.wide", .Limit = 1, .Offset = 0};
  if (c.Call<domain::DbRows>(dbc::kCallRead, req).Rows.size() != 1) {
    state.SkipWithError("the warm-up read did not return one row");
    return;
  }
  auto conn = dbc::backend::OpenPostgres(wendrel::concurrency::Background(), {.host = "127.0.0.1",
                                                                              .port = std::to_string(Postgres().port()),
                                                                              .database = "bench",
                                                                              .user = kUser,
                                                                              .password = kPassword});
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  std::vector<double> call_ms, backend_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string answer = c.Answer(dbc::kCallRead, req);
    call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    auto rows = (*conn)->Read(wendrel::concurrency::Background(), "bench.wide", 1, 0);
    backend_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!rows || rows->Rows.size() != 1) state.SkipWithError("a backend read returned no row");
  }
  (void)(*conn)->Close();
  const double call = Median(std::move(call_ms));
  const double backend = Median(std::move(backend_ms));
  state.counters["p50_ms"] = call;
  state.counters["backend_p50_ms"] = backend;
  state.counters["around_ms"] = call - backend;
}
BENCHMARK(BM_CallAroundOneRowRead)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_RedisGetQuery(benchmark::State& state) {
  Client& c = TheClient();
  const std::string id = c.Save({.Name = "cache",
                                 .Backend = "redis",
                                 .Endpoint = "127.0.0.1:" + std::to_string(Redis().port()),
                                 .Database = "0"});
  const domain::DbQueryReq req{.ProfileID = id, .Text = "GET k", .Mode = "cmd"};
  if (auto rows = c.Call<domain::DbRows>(dbc::kCallQuery, req); rows.Rows.empty()) {
    state.SkipWithError("the warm-up GET answered no row");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string answer = c.Answer(dbc::kCallQuery, req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    if (Decoded<domain::DbRows>(answer).Rows.empty()) state.SkipWithError("a GET answered no row");
    state.ResumeTiming();
  }
  const double p50 = Median(std::move(ms));
  const double reference =
      RedisBenchmarkP50Ms(static_cast<int>(std::max<benchmark::IterationCount>(state.iterations(), 1000)));
  state.counters["p50_ms"] = p50;
  state.counters["reference_ms"] = reference;
  state.counters["over_ms"] = p50 - reference;
}
BENCHMARK(BM_RedisGetQuery)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
