/*
 * Drives the web search actor through real calls: boots it with a real or scripted AI manager on a
 * plain-file store in a temporary folder, points it at small local HTTP servers, and checks
 * replies, error texts, received requests and files on disk. Harness owns the booted services and
 * carries each call with a role, a subject and, for agents, a calling actor. AgentWorld and
 * FailingManager are shared between a test and the scripted actors' handlers, so what a test
 * changes under their mutex shows in the next answer. A test declares its folder, servers and
 * shared state before its Harness, so that the services stop before any of these are destroyed.
 */
#include "pkg/actor/websearch/websearch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/actor/aimanager/testing/stand_in_aggregator.h"
#include "pkg/netguard/testing/address_server.h"
#include "pkg/actor/websearch/testing/http_server.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/websearch.h"
#include "pkg/domain/gen/websearch_part2.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/pluginreach/pluginreach.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::websearch {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

// Fixed so that the document's path is known before the actor runs: tests that start from an
// existing document write it under this id first.
constexpr std::string_view kID = "00112233445566778899aabbccddeeff";

// A file that is missing or cannot be opened reads as an empty string, with no error, so a check
// that some text is absent should be paired with one that other text is present.
std::string ReadFile(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

using persist::testing::TempDir;

// Stand-ins of the workspace and of one project with one agent, answering
// what the web search actor asks to learn an agent's roots: the workspace
// lists the agent (in the project, named by its actor id as the workspace
// records it) and the project (named "p"), the project says whether the
// agent is bound to a worktree and which roots it has.
struct AgentWorld {
  // The handlers take it for each answer, and a test takes it to change `bound` or `agent_id`
  // between two calls.
  std::mutex mu;
  wa::RefPtr agent;      // the caller; set once spawned
  std::string agent_id;  // guarded by mu
  std::string project_id;
  // Reported only to the agent whose id equals `agent_id`; for another id the project answers
  // unbound even when this is set.
  std::string bound;  // the agent's worktree; empty when unbound
  std::vector<std::string> roots;
  std::string project_path;  // the project's folder as the workspace lists it
};

// The handlers hold `world` and read it when they are called, not when they are registered. That
// is what lets the ids, known only after the spawns, be filled in at the end. The function returns
// void because ASSERT_TRUE needs it; a failed spawn is therefore recorded as a test failure but
// not reported to the code that boots the container.
void SpawnWorld(const wa::ContextPtr& ctx, const std::shared_ptr<AgentWorld>& world) {
  auto journal = std::make_shared<wt::Journal>();
  auto ws = std::make_shared<wt::ScriptedActor>("workspace", journal);
  ws->on_start = [world](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(
        c, "workspace.list_agents",
        [world](const wa::PureContextPtr&, domain::WorkspaceListAgentsReq) -> zb::Result<domain::AgentRefListResp> {
          std::lock_guard lk(world->mu);
          domain::AgentRefListResp out;
          domain::AgentRef a;
          a.ActorID = world->agent_id;
          a.ProjectID = world->project_id;
          out.Items.push_back(a);
          return out;
        });
    wt::MustRegister(c, "workspace.list_project",
                     [world](const wa::PureContextPtr&) -> zb::Result<domain::ProjectRefListResp> {
                       std::lock_guard lk(world->mu);
                       domain::ProjectRefListResp out;
                       domain::ProjectRef p;
                       p.Name = "p";
                       p.ActorID = world->project_id;
                       p.Path = world->project_path;
                       out.Items.push_back(p);
                       return out;
                     });
    // The workspace is registered under a service name. The project below is not: its actor id is
    // handed out in the workspace's answers.
    return c->RegisterDomain("workspace").Expose();
  };
  auto project = std::make_shared<wt::ScriptedActor>("project", journal);
  project->on_start = [world](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(
        c, "project.worktree_bound_check",
        [world](const wa::PureContextPtr&,
                domain::ProjectWorktreeBoundCheckReq r) -> zb::Result<domain::ProjectWorktreeBoundCheckResp> {
          std::lock_guard lk(world->mu);
          domain::ProjectWorktreeBoundCheckResp out;
          // With `agent_id` "x" and `bound` "/w", a question about "x" answers bound with path
          // "/w" and one about "y" answers unbound. Clearing `bound` makes "x" unbound too.
          out.Bound = r.AgentActorID == world->agent_id && !world->bound.empty();
          if (out.Bound) out.WorktreePath = world->bound;
          return out;
        });
    wt::MustRegister(c, "project.info", [world](const wa::PureContextPtr&) -> zb::Result<domain::ProjectInfoResp> {
      std::lock_guard lk(world->mu);
      domain::ProjectInfoResp out;
      for (const std::string& r : world->roots) out.Roots.push_back(domain::ProjectInfoRoot{"root", r});
      return out;
    });
    return zb::Status{};
  };
  auto agent = std::make_shared<wt::ScriptedActor>("agent", journal);
  // Each factory returns the instance prepared above rather than a new one, since the on_start
  // script was set on that very object.
  auto w = ctx->Spawn(wa::Props([ws] { return ws; }), "workspace");
  auto p = ctx->Spawn(wa::Props([project] { return project; }), "project");
  auto a = ctx->Spawn(wa::Props([agent] { return agent; }), "agent");
  ASSERT_TRUE(w && p && a);
  // Until this block has run the ids are empty strings, and the handlers would answer with them.
  std::lock_guard lk(world->mu);
  world->agent = *a;
  world->agent_id = (*a)->ID().String();
  world->project_id = (*p)->ID().String();
}

// A container whose root spawns the AI manager and the web search actor
// (under a fixed id, on a plain-file store in the test's folder), and the
// stand-ins of `world` when given.
// A stand-in of the AI manager whose token call fails for provider "A";
// it records the names it was asked for.
struct FailingManager {
  std::mutex mu;
  // In the order of the calls, with a name asked twice listed twice.
  std::vector<std::string> asked;  // guarded by mu
};

// Lists two providers whose endpoints both match the search provider's domain, so that only their
// order and the outcome of the token call decide what a search does. "A" comes first and fails;
// "B" would give "sk-b" if the search went on to it.
void SpawnFailingManager(const wa::ContextPtr& ctx, const std::shared_ptr<FailingManager>& m) {
  auto a = std::make_shared<wt::ScriptedActor>("aimanager", std::make_shared<wt::Journal>());
  a->on_start = [m](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(c, aimanager::kCallProviderFullList,
                     [](const wa::PureContextPtr&) -> zb::Result<domain::ProviderListResp> {
                       domain::ProviderListResp out;
                       for (const char* name : {"A", "B"}) {
                         domain::Provider p;
                         p.Name = name;
                         p.Endpoint = "https://open.bigmodel.cn/api/paas/v4";
                         out.Items.push_back(p);
                       }
                       return out;
                     });
    wt::MustRegister(
        c, aimanager::kCallProviderResolveToken,
        [m](const wa::PureContextPtr&,
            domain::AIManagerProviderResolveTokenReq r) -> zb::Result<domain::AIManagerProviderResolveTokenResp> {
          std::lock_guard lk(m->mu);
          // Recorded before the refusal below, so that a failed request shows in the list as well.
          m->asked.push_back(r.Name);
          if (r.Name == "A") return zb::Fail("vault sealed");
          return domain::AIManagerProviderResolveTokenResp{.AuthToken = "sk-b"};
        });
    return c->RegisterDomain(aimanager::kServiceName).Expose();
  };
  ASSERT_TRUE(ctx->Spawn(wa::Props([a] { return a; }), "aimanager"));
}

// Boots the services for one test and stops them when it goes out of scope. Data and key files lie
// in the folder given to the constructor, which must outlive the object.
class Harness {
 public:
  // `options` is taken by value because its store and key file are replaced here whatever the test
  // set; the other fields, such as the allowed addresses or the agent's roots, reach the actor as
  // given. `world` and `failing` may be null: without a world no workspace or project is spawned,
  // and without `failing` the real AI manager runs.
  explicit Harness(const fs::path& dir, Options options = {}, std::shared_ptr<AgentWorld> world = nullptr,
                   std::shared_ptr<FailingManager> failing = nullptr)
      : dir_(dir), world_(world) {
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "websearch"};
    options.key_file = (dir / "websearch.key").string();
    aimanager::Options ai;
    // Shares the data folder with the web search actor; the separate prefix and key file keep the
    // two apart.
    ai.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "aimanager"};
    ai.key_file = (dir / "aimanager.key").string();
    ai.aggregator_factory = [] {
      return std::make_shared<aimanager::testing::StandInAggregator>(std::make_shared<aimanager::testing::PushLog>());
    };
    wt::BootSetup setup;
    // Everything is captured by value, so the lambda does not depend on the constructor's locals.
    // The scripted manager takes the place of the real one under the same actor name, and exactly
    // one of them is spawned.
    setup.then = [options, ai, world, failing](const wa::ContextPtr& ctx) -> zb::Status {
      if (world) SpawnWorld(ctx, world);
      if (failing) {
        SpawnFailingManager(ctx, failing);
      } else if (auto made =
                     ctx->Spawn(wa::Props([ai] { return std::make_shared<aimanager::Actor>(ai); }), "aimanager");
                 !made) {
        return zb::Fail(made.error());
      }
      wa::Props props([options] { return std::make_shared<Actor>(options); });
      // Without the fixed id, Document() would not name the file this actor reads and writes.
      props = props.WithID(*wendrel::id::Parse(kID));
      if (auto made = ctx->Spawn(props, "websearch"); !made) return zb::Fail(made.error());
      return {};
    };
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    manager_ = booted_->Lookup(aimanager::kServiceName);
    // Expected even when the stored document cannot be read: such an actor must still be found,
    // because the test for that case checks the errors its calls return.
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() { Stop(); }
  // May be called more than once: the first call clears `booted_`, and later ones, the
  // destructor's included, do nothing. No Call() may follow, since it goes through `booted_`.
  void Stop() {
    if (booted_) booted_->Stop();
    booted_.reset();
  }

  // The reply, or the error text without the handler's prefix.
  // Calls made as role "agent" come from the world's agent when there is one.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin",
                     const wa::RefPtr& to = nullptr, std::string_view subject = "tester") {
    // Null for the other roles, and also for role "agent" without a world; a test of the latter
    // kind has to supply the agent's roots through the options if it downloads.
    const wa::RefPtr caller = world_ && role == "agent" ? world_->agent : nullptr;
    zb::Result<zs::Any> v = booted_->Call(to ? to : service_, call_id, payload, role, subject, caller);
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  // Gives "ok" on success, so that one string comparison covers both outcomes and a failed check
  // prints the actual error.
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin",
                  std::string_view subject = "tester") {
    auto r = Call<zs::Any>(call_id, payload, role, nullptr, subject);
    return r ? "ok" : r.error().Text();
  }
  // Goes to the AI manager, not the web search actor. The order of these calls matters to tests of
  // the borrowed key, because the first provider that matches and has a key is used.
  void AddModelProvider(std::string name, std::string endpoint, std::string key) {
    domain::AIManagerProviderConfigureReq r{};
    r.Name = std::move(name);
    r.Kind = "openai";
    r.Endpoint = std::move(endpoint);
    r.AuthToken = std::move(key);
    auto done = Call<zs::Any>(aimanager::kCallProviderConfigure, r, "admin", manager_);
    ASSERT_TRUE(done) << done.error().Text();
  }
  // Returns the new account's id, or an empty string after recording a failure; ASSERT_TRUE cannot
  // be used in a function that returns a value. An account made without `key` has to borrow one
  // when it searches.
  std::string Create(std::string name, std::string provider, std::string key = "", std::string endpoint = "") {
    auto r = Call<domain::WebSearchAccountCreateResp>(
        kCallAccountCreate,
        domain::WebSearchAccountCreateReq{.Name = name, .Provider = provider, .APIKey = key, .Endpoint = endpoint});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Account.ID : std::string();
  }
  // Asks the running actor, so it shows the accounts in memory, which may differ from the document
  // on disk.
  domain::WebSearchAccountListResp List() {
    auto r = Call<domain::WebSearchAccountListResp>(kCallAccountList, domain::WebSearchAccountListReq{});
    EXPECT_TRUE(r);
    return r ? *r : domain::WebSearchAccountListResp{};
  }
  fs::path Document() const { return dir_ / "websearch" / (std::string(kID) + ".json"); }

 private:
  fs::path dir_;
  std::shared_ptr<AgentWorld> world_;
  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr service_;
  wa::RefPtr manager_;
};

std::string ZhipuAnswer(int n) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    items += (i ? "," : "") + std::string(R"({"title":"T)") + std::to_string(i) + R"(","link":"https://r)" +
             std::to_string(i) + R"(","content":"snippet"})";
  }
  return R"({"search_result":[)" + items + "]}";
}

// A becomes active as the first account; creating B and C does not change that. Once C is
// activated and then deleted, the choice falls back to A, the oldest left, and not to B.
TEST(WebSearchAccountsTest, ActiveAccountFollowsCreationDeletionAndActivation) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string a = h.Create("A", "zhipu", "sk-a");
  const std::string b = h.Create("B", "deepseek");
  const std::string c = h.Create("C", "zhipu");
  // The prefix "wsa_" and eight more characters make twelve.
  EXPECT_TRUE(a.starts_with("wsa_") && a.size() == 12) << a;
  EXPECT_EQ(h.List().ActiveID, a);
  ASSERT_EQ(h.Err(kCallAccountActivate, domain::WebSearchAccountActivateReq{.ID = c}), "ok");
  EXPECT_EQ(h.List().ActiveID, c);
  ASSERT_EQ(h.Err(kCallAccountDelete, domain::WebSearchAccountDeleteReq{.ID = c}), "ok");
  EXPECT_EQ(h.List().ActiveID, a);  // the first remaining
  // Removes the active account and then the last one, after which the active id must be empty and
  // not point at a deleted account.
  ASSERT_EQ(h.Err(kCallAccountDelete, domain::WebSearchAccountDeleteReq{.ID = a}), "ok");
  ASSERT_EQ(h.Err(kCallAccountDelete, domain::WebSearchAccountDeleteReq{.ID = b}), "ok");
  EXPECT_EQ(h.List().ActiveID, "");
  EXPECT_TRUE(h.List().Items.empty());
}

TEST(WebSearchAccountsTest, UpdatesKeepWhatTheyDoNotName) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string a = h.Create("A", "zhipu", "sk-secret", "https://e/1");
  // Only the name is set in the request. The key and the endpoint arrive empty, and empty means
  // "leave as it is", not "clear".
  auto updated = h.Call<domain::WebSearchAccountUpdateResp>(kCallAccountUpdate,
                                                            domain::WebSearchAccountUpdateReq{.ID = a, .Name = "A2"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_TRUE(updated->Account.HasAPIKey);
  EXPECT_EQ(updated->Account.Endpoint, "https://e/1");
  EXPECT_EQ(h.Err(kCallAccountUpdate, domain::WebSearchAccountUpdateReq{.ID = a, .Name = "A3", .Provider = "bing"}),
            R"(websearch.account_update: unknown provider "bing")");
  EXPECT_EQ(h.List().Items.at(0).Name, "A3");  // applied before the refusal, in memory
  // The key never leaves in the clear: neither in replies nor on disk.
  const std::string stored = ReadFile(h.Document());
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos) << stored;
  // Shows that the document exists and holds a sealed key; a missing file would read as empty and
  // pass the check above on its own.
  EXPECT_NE(stored.find("enc:v1:"), std::string::npos) << stored;
}

TEST(WebSearchAccountsTest, RefusalsCarryTheirFixedTexts) {
  TempDir tmp;
  Harness h(tmp.path());
  // One missing field is enough for this text. The check for required fields comes before the one
  // for a known provider, otherwise the empty provider would be reported as unknown.
  EXPECT_EQ(h.Err(kCallAccountCreate, domain::WebSearchAccountCreateReq{.Name = "A"}),
            "websearch.account_create: name and provider are required");
  EXPECT_EQ(h.Err(kCallAccountCreate, domain::WebSearchAccountCreateReq{.Name = "A", .Provider = "bing"}),
            R"(websearch.account_create: unknown provider "bing")");
  EXPECT_EQ(h.Err(kCallAccountDelete, domain::WebSearchAccountDeleteReq{.ID = "wsa_00000000"}),
            R"(websearch.account_delete: account "wsa_00000000" not found)");
  // The request itself is valid, so it is the role that gets it refused. Only the failure is
  // checked here, not its wording.
  EXPECT_NE(h.Err(kCallAccountCreate, domain::WebSearchAccountCreateReq{.Name = "A", .Provider = "zhipu"}, "agent"),
            "ok");
  // None of the refused creations may leave an account behind.
  EXPECT_TRUE(h.List().Items.empty());
}

TEST(WebSearchAccountsTest, LegacyDocumentBecomesAccountsInTheCurrentLayout) {
  TempDir tmp;
  fs::create_directories(fs::path(tmp.path()) / "websearch");
  // Must be written before the Harness boots, as the actor loads its document while starting. The
  // temporary stream closes the file at the end of the statement.
  std::ofstream(fs::path(tmp.path()) / "websearch" / (std::string(kID) + ".json"))
      << R"({"providers":{"zhipu":{"apiKey":"sk-old","endpoint":"https://z"}},"active":"zhipu"})";
  Harness h(tmp.path());
  auto list = h.List();
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].Name, "zhipu");
  EXPECT_EQ(list.Items[0].Provider, "zhipu");
  EXPECT_TRUE(list.Items[0].HasAPIKey);
  EXPECT_EQ(list.Items[0].Endpoint, "https://z");
  // The old layout names the active provider ("zhipu"); the new one needs an account id, so the
  // name has to be turned into the id given to the converted account.
  EXPECT_EQ(list.ActiveID, list.Items[0].ID);
  // Only a list call has been made so far and no account changed, so the conversion alone must
  // have brought the new layout to disk.
  const std::string stored = ReadFile(h.Document());
  EXPECT_EQ(stored.find("providers"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("accounts")"), std::string::npos) << stored;
}

// The accounts cannot be read (a key sealed under a secret this actor does
// not have, a document that does not parse): the service stays up failed,
// its calls (a change included) answer the cause naming the file, and
// neither the change nor the stop writes over it.
TEST(WebSearchAccountsTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  const std::string unreadable[] = {
      R"({"accounts":[{"Id":"wsa_01020304","Name":"A","Provider":"zhipu",)"
      R"("ApiKey":"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}],"activeId":"wsa_01020304"})",
      "{not json",
  };
  for (const std::string& original : unreadable) {
    SCOPED_TRACE(original);
    TempDir tmp;
    fs::create_directories(fs::path(tmp.path()) / "websearch");
    const fs::path file = fs::path(tmp.path()) / "websearch" / (std::string(kID) + ".json");
    std::ofstream(file) << original;
    // Stops at the opening bracket because the reason inside it differs between the two documents.
    const std::string cause = "websearch: cannot start: " + file.string() + " cannot be read (";
    {
      Harness h(tmp.path());
      // A change and a plain read, so that neither kind of call works on an empty account list as
      // if nothing had been stored.
      for (const std::string& err :
           {h.Err(kCallAccountCreate, domain::WebSearchAccountCreateReq{.Name = "B", .Provider = "zhipu"}),
            h.Err(kCallAccountList, domain::WebSearchAccountListReq{})}) {
        EXPECT_NE(err.find(cause), std::string::npos) << err;
      }
      // The stop is a second chance to save, so it has to be over before the file is compared.
      h.Stop();
    }
    EXPECT_EQ(ReadFile(file), original);
    // The document is the only entry in the folder: no copy set aside and no temporary file was
    // left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(WebSearchSearchTest, TheActiveAccountsProviderAnswersWithItsKey) {
  TempDir tmp;
  HttpServer zhipu([](const Received&) { return Reply{.body = ZhipuAnswer(2)}; });
  Harness h(tmp.path());
  // The account's own endpoint replaces the provider's usual one, which brings the search to the
  // local server.
  h.Create("Z", "zhipu", "sk-z", zhipu.URL() + "/search");
  struct Case {
    int max_results;
    const char* count;
  };
  // Zero and negative counts become the default of 10, and anything above 50 is cut to 50: 51 is
  // sent as 50, while 50 and 7 go out unchanged.
  for (const Case& c : {Case{0, R"("count":10)"}, Case{-5, R"("count":10)"}, Case{51, R"("count":50)"},
                        Case{50, R"("count":50)"}, Case{7, R"("count":7)"}}) {
    auto r =
        h.Call<domain::WebSearchResp>(kCallSearch, domain::WebSearchReq{.Query = "q", .MaxResults = c.max_results});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Provider, "zhipu");
    // The server gives two results whatever count it is asked for; the count is checked in the
    // body of the request instead.
    ASSERT_EQ(r->Results.size(), 2u);
    EXPECT_EQ(r->Results[1].URL, "https://r1");
    EXPECT_NE(zhipu.Requests().back().body.find(c.count), std::string::npos) << zhipu.Requests().back().body;
  }
  EXPECT_EQ(zhipu.Requests().back().Header("Authorization"), "Bearer sk-z");
  EXPECT_EQ(h.Err(kCallSearch, domain::WebSearchReq{}), "websearch.search: query is required");
}

// The walk passes "other" because its domain does not match, passes "glm-empty" because it matches
// but has no key, and takes "sk-borrowed" from "glm". An empty key lets the walk go on, unlike a
// token call that fails.
TEST(WebSearchSearchTest, AnAccountWithoutAKeyBorrowsTheFirstMatchingModelProvidersKey) {
  TempDir tmp;
  HttpServer zhipu([](const Received&) { return Reply{.body = ZhipuAnswer(1)}; });
  Harness h(tmp.path());
  h.AddModelProvider("other", "https://api.example.com/v1", "sk-other");
  h.AddModelProvider("glm-empty", "https://open.bigmodel.cn/api/paas/v4", "");
  h.AddModelProvider("glm", "https://open.bigmodel.cn/api/coding/paas/v4", "sk-borrowed");
  h.Create("Z", "zhipu", "", zhipu.URL() + "/search");
  auto r = h.Call<domain::WebSearchResp>(kCallSearch, domain::WebSearchReq{.Query = "q"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(zhipu.Requests().at(0).Header("Authorization"), "Bearer sk-borrowed");
}

// With no account at all the provider falls back to "zhipu". The only model provider has a key but
// a foreign domain, and its key must not be sent to the search provider.
TEST(WebSearchSearchTest, WithoutAccountsAndAMatchingProviderTheSearchFails) {
  TempDir tmp;
  Harness h(tmp.path());
  h.AddModelProvider("other", "https://api.example.com/v1", "sk-other");
  EXPECT_EQ(h.Err(kCallSearch, domain::WebSearchReq{.Query = "q"}),
            R"(websearch.search: no API key for provider "zhipu" (set one on the active account or add a matching )"
            R"(LLM provider): no matching LLM provider found for domain "bigmodel.cn")");
}

TEST(WebSearchSearchTest, AFailedTokenCallEndsTheWalk) {
  TempDir tmp;
  auto failing = std::make_shared<FailingManager>();
  Harness h(tmp.path(), Options{}, nullptr, failing);
  const std::string err = h.Err(kCallSearch, domain::WebSearchReq{.Query = "q"});
  // Only the beginning is compared; what follows is the token call's own error.
  EXPECT_TRUE(
      err.starts_with(R"(websearch.search: no API key for provider "zhipu" (set one on the active account or add a )"
                      R"(matching LLM provider): resolve token for "A": )"))
      << err;
  // The services are still running here, so the list is read under its mutex.
  std::lock_guard lk(failing->mu);
  EXPECT_EQ(failing->asked, std::vector<std::string>{"A"});  // "B" is never asked
}

std::string Html(std::string body) { return "<html><body>" + body + "</body></html>"; }

TEST(WebSearchFetchTest, ReadsPagesAsTheirTypeAndSizeSay) {
  TempDir tmp;
  // Longer than the 10,000 characters returned when a request names no limit.
  const std::string long_text(12'000, 'a');
  // The middle paragraph alone is larger than the 2 MiB of a page that are read, so the last
  // paragraph lies beyond the cut.
  const std::string big = Html("<p>short</p><p>" + std::string(3'000'000, 'x') + "</p><p>tail</p>");
  HttpServer pages([&](const Received& r) {
    if (r.target == "/pdf") return Reply{.headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF"};
    if (r.target == "/caps") return Reply{.headers = {{"Content-Type", "TEXT/HTML"}}, .body = Html("<p>x</p>")};
    // Sent without a Content-Type, as is the default page below: a page that names no type is
    // still read as text.
    if (r.target == "/long") return Reply{.body = Html("<p>" + long_text + "</p>")};
    if (r.target == "/big") return Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = big};
    if (r.target == "/missing") return Reply{.status = 404};
    return Reply{.body = "<title>T</title><p>a &amp; b</p>"};
  });
  Harness h(tmp.path());
  // The spaces around the URL are trimmed before the request, and the reply carries the trimmed
  // form.
  auto plain = h.Call<domain::WebFetchResp>(kCallFetch, domain::WebFetchReq{.URL = "  " + pages.URL() + "/  "});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->URL, pages.URL() + "/");
  EXPECT_EQ(plain->Title, "T");
  EXPECT_EQ(plain->Text, "T\na &amp; b");  // the head's text is not left out
  for (const char* path : {"/pdf", "/caps"}) {
    auto only = h.Call<domain::WebFetchResp>(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + path});
    ASSERT_TRUE(only) << path;
    EXPECT_EQ(only->Text, "") << path;
    EXPECT_FALSE(only->Truncated) << path;
  }
  auto cut = h.Call<domain::WebFetchResp>(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/long"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Text.size(), 10'000u);
  EXPECT_TRUE(cut->Truncated);
  // The character limit is set above what can be read, so the cut comes from the body's size. The
  // markup before the x's is 27 bytes, which leaves 2,097,152 - 27 = 2,097,125 of them; "short"
  // and two line breaks add 7, giving 2,097,132.
  auto large =
      h.Call<domain::WebFetchResp>(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/big", .MaxChars = 3'000'000});
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->Truncated);
  EXPECT_TRUE(large->Text.starts_with("short\n")) << large->Text.substr(0, 20);
  EXPECT_EQ(large->Text.find("tail"), std::string::npos);
  // "short", an empty line, and the x's of the first 2 MiB.
  EXPECT_EQ(large->Text.size(), 2'097'152u - std::string("<html><body><p>short</p><p>").size() + 7);
  EXPECT_EQ(h.Err(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/missing"}),
            "websearch.fetch: GET " + pages.URL() + "/missing returned HTTP 404");
  EXPECT_EQ(h.Err(kCallFetch, domain::WebFetchReq{.URL = " "}), "websearch.fetch: url is required");
}

TEST(WebSearchFetchTest, AnAgentReachesNoLocalAddressUnlessAllowed) {
  TempDir tmp;
  HttpServer pages([](const Received&) { return Reply{.body = "<p>local</p>"}; });
  {
    Harness h(tmp.path());
    const std::string err = h.Err(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/"}, "agent");
    EXPECT_TRUE(err.starts_with("websearch.fetch: GET " + pages.URL() + "/: ")) << err;
    EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;
    // Refused before any request was sent, not after the answer had come in. This has to be
    // checked before the administrator's fetch below, which does reach the server.
    EXPECT_TRUE(pages.Requests().empty());
    // The page itself is not bound by it.
    EXPECT_EQ(h.Err(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/"}, "admin"), "ok");
  }
  TempDir tmp2;
  // The same call by the same role now succeeds, so the list of allowed addresses is what makes
  // the difference.
  Harness allowed(fs::path(tmp2.path()), Options{.allowed_addresses = {"127.0.0.1"}});
  EXPECT_EQ(allowed.Err(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/"}, "agent"), "ok");
}

// Who calls, as the runtime stamps it: a role and its subject; an empty
// role is the program's own call.
struct Caller {
  std::string role;
  std::string subject = "tester";
};
// The callers held to the address guard. "guest" stands for a role the service does not know,
// which must be treated like the known ones and not like an administrator. A role added to the
// program belongs in this list too.
const Caller kGuardedCallers[] = {
    {"viewer"}, {"plugin", "p1"}, {"developer"}, {"operator"}, {"agent"}, {"system"}, {""}, {"guest"},
};

TEST(WebSearchFetchTest, EveryCallerButAnAdministratorIsKeptOffLocalAddresses) {
  TempDir tmp;
  HttpServer pages([](const Received&) { return Reply{.body = "<p>local</p>"}; });
  Harness h(tmp.path());
  for (const Caller& c : kGuardedCallers) {
    const std::string err = h.Err(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/"}, c.role, c.subject);
    // The text is the same for all of them and names the address that was refused.
    EXPECT_EQ(err, "websearch.fetch: GET " + pages.URL() + "/: refused to reach local address 127.0.0.1") << c.role;
  }
  EXPECT_TRUE(pages.Requests().empty());
  EXPECT_EQ(h.Err(kCallFetch, domain::WebFetchReq{.URL = pages.URL() + "/"}, "admin"), "ok");
}

// A server on this machine's own interface address is no outside page.
TEST(WebSearchFetchTest, AnAgentReachesNoServerOnThisMachinesOwnAddress) {
  const std::string own = netguard::testing::FirstOwnAddress();
  // Skipped, not failed, on a machine that has only loopback, since there is nothing to serve the
  // page on.
  if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback interface address";
  netguard::testing::AddressServer server(own, "<p>own</p>");
  ASSERT_TRUE(server.Listening()) << own;
  TempDir tmp;
  // Loopback is allowed here, so a refusal can only come from the rule about the machine's own
  // addresses.
  Harness h(tmp.path(), Options{.allowed_addresses = {"127.0.0.1"}});
  EXPECT_EQ(h.Err(kCallFetch, domain::WebFetchReq{.URL = server.URL() + "/"}, "agent"),
            "websearch.fetch: GET " + server.URL() + "/: refused to reach this machine's own address " + own);
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_EQ(h.Err(kCallFetch, domain::WebFetchReq{.URL = server.URL() + "/"}, "admin"), "ok");
}

// A page the guard lets through (here: an allowed loopback address) that
// redirects elsewhere on this machine is stopped at the redirect.
TEST(WebSearchFetchTest, ARedirectToALocalAddressIsRefused) {
  TempDir tmp;
  netguard::testing::AddressServer target("127.0.0.2", "<p>secret</p>");
  ASSERT_TRUE(target.Listening());
  HttpServer hop([&](const Received&) { return Reply{.status = 302, .headers = {{"Location", target.URL() + "/"}}}; });
  Harness h(tmp.path(), Options{.allowed_addresses = {"127.0.0.1"}});
  for (const Caller& c : kGuardedCallers) {
    const std::string err = h.Err(kCallFetch, domain::WebFetchReq{.URL = hop.URL() + "/"}, c.role, c.subject);
    // The URL in the text is the one the caller asked for, while the address is that of the
    // redirect's target.
    EXPECT_EQ(err, "websearch.fetch: GET " + hop.URL() + "/: refused to reach local address 127.0.0.2") << c.role;
  }
  // Counted after the guarded callers and before the administrator, whose fetch follows the
  // redirect to the target.
  EXPECT_EQ(target.Requests(), 0);
  auto admin = h.Call<domain::WebFetchResp>(kCallFetch, domain::WebFetchReq{.URL = hop.URL() + "/"});
  ASSERT_TRUE(admin) << admin.error().Text();
  EXPECT_EQ(admin->Text, "secret");
}

TEST(WebSearchDownloadTest, SavesTheBodyWithinItsCap) {
  TempDir tmp;
  HttpServer files([](const Received& r) {
    if (r.target == "/ten")
      return Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = "0123456789"};
    if (r.target == "/eleven") return Reply{.body = "0123456789A"};
    // Promises 100,000 bytes and closes the connection after 50,000, which gives a transfer that
    // breaks in the middle of the body.
    if (r.target == "/broken") return Reply{.body = std::string(100'000, 'b'), .close_after = 50'000};
    return Reply{.status = 404, .body = "gone"};
  });
  Harness h(tmp.path());
  // None of the folders "out", "a" and "b" exists yet; the download has to create them.
  const fs::path nested = fs::path(tmp.path()) / "out" / "a" / "b" / "file.bin";
  // The file is exactly as long as the limit, and that does not count as cut: 10 bytes of 10 are
  // complete, while the 11 of the next download are truncated to 10.
  auto ten = h.Call<domain::WebDownloadResp>(
      kCallDownload,
      domain::WebDownloadReq{.URL = files.URL() + "/ten", .SavePath = " " + nested.string() + " ", .MaxBytes = 10});
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->SavedPath, nested.string());
  EXPECT_EQ(ten->BytesDownloaded, 10);
  EXPECT_FALSE(ten->Truncated);
  EXPECT_EQ(ten->ContentType, "application/octet-stream");
  EXPECT_EQ(ReadFile(nested), "0123456789");
  // The mask can only be read by setting another one, so it is set to 0 and put back at once. It
  // applies to the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // New folders get 0755 less the process's mask: 0755 under a mask of 022, 0700 under 077.
  EXPECT_EQ(fs::status(nested.parent_path()).permissions() & fs::perms::all, fs::perms(0755 & ~mask));

  auto eleven = h.Call<domain::WebDownloadResp>(
      kCallDownload,
      domain::WebDownloadReq{.URL = files.URL() + "/eleven", .SavePath = nested.string(), .MaxBytes = 10});
  ASSERT_TRUE(eleven);
  EXPECT_TRUE(eleven->Truncated);
  // A server that names no type gives an empty string, not a guessed type.
  EXPECT_EQ(eleven->ContentType, "");
  EXPECT_EQ(ReadFile(nested), "0123456789");

  // A failed download leaves the file that was there, and no part file.
  std::ofstream(nested) << "kept";
  EXPECT_EQ(h.Err(kCallDownload, domain::WebDownloadReq{.URL = files.URL() + "/missing", .SavePath = nested.string()}),
            "websearch.download: GET " + files.URL() + "/missing returned HTTP 404");
  EXPECT_EQ(ReadFile(nested), "kept");
  EXPECT_FALSE(fs::exists(nested.string() + ".part"));
  // So does one that breaks off halfway through the body.
  const std::string broken =
      h.Err(kCallDownload, domain::WebDownloadReq{.URL = files.URL() + "/broken", .SavePath = nested.string()});
  EXPECT_TRUE(broken.starts_with("websearch.download: copy body: ")) << broken;
  // Part of the body had already been sent, so this holds only if the data does not go straight
  // over the existing file.
  EXPECT_EQ(ReadFile(nested), "kept");
  EXPECT_FALSE(fs::exists(nested.string() + ".part"));
}

// Each caller writes only inside its reach: a plug-in in the folders its
// host vouches for, a developer, an operator and the program itself in the
// projects' roots, a viewer and an unknown role nowhere, the administrator
// anywhere.
TEST(WebSearchDownloadTest, EachCallerWritesOnlyInsideItsReach) {
  TempDir tmp;
  HttpServer files([](const Received&) { return Reply{.body = "data"}; });
  const fs::path home = fs::path(tmp.path()) / "home";
  const fs::path project = fs::path(tmp.path()) / "project";
  const fs::path plugin = fs::path(tmp.path()) / "apps" / "p1";
  for (const fs::path& d : {home, project, plugin}) fs::create_directories(d);
  // The handle is held until the end of the test. Declared before the Harness, it is released
  // after the services have stopped.
  const std::shared_ptr<void> reach = pluginreach::Install([plugin](std::string_view id) {
    // A plug-in the host does not know gets an empty list and may therefore write nowhere, even in
    // a folder that belongs to another plug-in.
    return id == "p1" ? std::vector<std::string>{plugin.string()} : std::vector<std::string>{};
  });
  auto world = std::make_shared<AgentWorld>();
  // Set before the services boot, so no lock is needed. This is the path the workspace lists for
  // the project, and it forms the reach of the developer, the operator and the program's own
  // calls.
  world->project_path = project.string();
  Harness h(tmp.path(), Options{.allowed_addresses = {"127.0.0.1"}}, world);
  const std::string profile = (home / ".profile").string();
  struct Case {
    Caller caller;
    std::string save_path;
    bool lands;
  };
  // A role's reach is tested from both sides where it has one: the program's own call (empty role)
  // may write in the project but not in the home folder. "p2" aims at the folder of "p1" and is
  // refused, as a plug-in's reach follows its subject and not the role alone.
  const Case cases[] = {
      {{"viewer"}, profile, false},
      {{"viewer"}, (project / "v.bin").string(), false},
      {{"plugin", "p1"}, profile, false},
      {{"plugin", "p1"}, (project / "p.bin").string(), false},
      {{"plugin", "p1"}, (plugin / "p.bin").string(), true},
      {{"plugin", "p1"}, "rel.bin", true},  // against its first folder
      {{"plugin", "p2"}, (plugin / "q.bin").string(), false},
      {{"developer"}, profile, false},
      {{"developer"}, (project / "d.bin").string(), true},
      {{"operator"}, (project / "o.bin").string(), true},
      {{""}, profile, false},
      {{""}, (project / "z.bin").string(), true},
      {{"system"}, profile, false},
      {{"guest"}, (project / "g.bin").string(), false},
      {{"admin"}, (home / "admin.bin").string(), true},
  };
  for (const Case& c : cases) {
    const std::string err =
        h.Err(kCallDownload, domain::WebDownloadReq{.URL = files.URL() + "/", .SavePath = c.save_path}, c.caller.role,
              c.caller.subject);
    // The one relative path in the table belongs to a plug-in, so it is resolved against that
    // plug-in's folder. A relative row for another role would need its own base here.
    const fs::path landed = fs::path(c.save_path).is_relative() ? plugin / c.save_path : fs::path(c.save_path);
    if (c.lands) {
      EXPECT_EQ(err, "ok") << c.caller.role << " " << c.save_path;
      EXPECT_EQ(ReadFile(landed), "data") << c.caller.role << " " << c.save_path;
    } else {
      EXPECT_EQ(err, "websearch.download: savePath \"" + c.save_path + "\" is outside the project")
          << c.caller.role << " " << c.save_path;
      // Reliable because no refused row shares its path with a row that lands, so a file found
      // here could not come from an earlier row.
      EXPECT_FALSE(fs::exists(landed)) << c.caller.role << " " << c.save_path;
    }
  }
  EXPECT_FALSE(fs::exists(profile));
}

// An agent whose one root is `root`.
class FixedRoots final : public RootsSource {
 public:
  explicit FixedRoots(std::string root) : root_(std::move(root)) {}
  zb::Result<std::vector<std::string>> AgentRoots(const wa::PureContextPtr&) override {
    return std::vector<std::string>{root_};
  }

 private:
  // Never changes after construction, so downloads running at the same time can read it without a
  // lock.
  const std::string root_;
};

TEST(WebSearchDownloadTest, AnAgentWritesOnlyInsideItsRoots) {
  TempDir tmp;
  HttpServer files([](const Received&) { return Reply{.body = "data"}; });
  const fs::path root = fs::path(tmp.path()) / "project";
  fs::create_directories(root);
  // A link inside the root that leads out of it: "escape/outside.txt" looks like a path under the
  // root but lies in the parent folder.
  fs::create_directory_symlink(fs::path(tmp.path()), root / "escape");
  Harness h(tmp.path(),
            Options{.allowed_addresses = {"127.0.0.1"}, .agent_roots = std::make_shared<FixedRoots>(root.string())});
  auto rel = h.Call<domain::WebDownloadResp>(
      kCallDownload, domain::WebDownloadReq{.URL = files.URL() + "/", .SavePath = "dl/file.txt"}, "agent");
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(ReadFile(root / "dl" / "file.txt"), "data");
  // An absolute path, a climb with ".." and a path through the link. All three lead to the same
  // file, outside.txt in the temporary folder, so the one existence check after the loop covers
  // them all.
  for (const std::string& outside : {(fs::path(tmp.path()) / "outside.txt").string(), std::string("../outside.txt"),
                                     std::string("escape/outside.txt")}) {
    EXPECT_EQ(h.Err(kCallDownload, domain::WebDownloadReq{.URL = files.URL() + "/", .SavePath = outside}, "agent"),
              "websearch.download: savePath \"" + outside + "\" is outside the project")
        << outside;
  }
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "outside.txt"));
  // The single request is that of the download that succeeded.
  EXPECT_EQ(files.Requests().size(), 1u);  // refused before anything was fetched
}

TEST(WebSearchDownloadTest, AnAgentsRootsComeFromItsProject) {
  TempDir tmp;
  HttpServer files([](const Received&) { return Reply{.body = "data"}; });
  const fs::path root = fs::path(tmp.path()) / "project";
  const fs::path worktree = fs::path(tmp.path()) / "worktree";
  fs::create_directories(root);
  fs::create_directories(worktree);
  auto world = std::make_shared<AgentWorld>();
  world->roots = {root.string()};
  Harness h(tmp.path(), Options{.allowed_addresses = {"127.0.0.1"}}, world);
  auto download = [&](const std::string& save_path) {
    return h.Err(kCallDownload, domain::WebDownloadReq{.URL = files.URL() + "/", .SavePath = save_path}, "agent");
  };
  ASSERT_EQ(download("a.txt"), "ok");
  EXPECT_EQ(ReadFile(root / "a.txt"), "data");
  // Bound to a worktree, the agent writes there, and no longer in the
  // project's own folder.
  {
    std::lock_guard lk(world->mu);
    world->bound = worktree.string();
  }
  // The change takes effect at the very next download, so the roots must be asked for again each
  // time; an answer kept from the first call would put b.txt in the project's folder.
  ASSERT_EQ(download("b.txt"), "ok");
  EXPECT_EQ(ReadFile(worktree / "b.txt"), "data");
  EXPECT_EQ(download((root / "c.txt").string()),
            "websearch.download: savePath \"" + (root / "c.txt").string() + "\" is outside the project");
  // An agent the workspace does not know has no roots at all.
  {
    std::lock_guard lk(world->mu);
    // The workspace now lists a different id, so the calling agent matches no entry. The download
    // must be refused rather than fall back to the project's folder or to the worktree that is
    // still set.
    world->agent_id = "ffffffffffffffffffffffffffffffff";
  }
  EXPECT_EQ(download("d.txt"), "websearch.download: savePath \"d.txt\" is outside the project");
  EXPECT_FALSE(fs::exists(root / "c.txt"));
  EXPECT_FALSE(fs::exists(worktree / "d.txt"));
}

}  // namespace
}  // namespace quillnest::websearch
