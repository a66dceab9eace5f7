/*
 * Drives the artifact loader through load, reload and unload against two in-memory doubles, with
 * real files on disk for it to read and hash. The host double keeps what the loader publishes in
 * maps, and tests call handlers out of those maps as a caller would. The opener double numbers the
 * instances it opens, and that number comes back in replies and in its list of closed instances. A
 * reply of "2:save:x" therefore names the second opened instance, and the closed list shows which
 * instances were stopped and in what order. The order of opens within a test fixes the numbers it
 * expects, so adding a Load or PrepareReload shifts the later ones.
 */
#include "pkg/pluginhost/loader.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/pluginhost/digest.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// Records what the loader publishes.
class FakeHost final : public ArtifactHost {
 public:
  void RegisterCloser(const std::string& id, CloseFunc c) override {
    std::lock_guard lk(mu);
    closers[id] = std::move(c);
  }
  void RegisterDescriptor(PluginDescriptorData d) override {
    std::lock_guard lk(mu);
    // std::move is only a cast here: the move itself happens inside the assignment, after d.ID has
    // been read for the key.
    descriptors[d.ID] = std::move(d);
  }
  void RegisterHandler(const std::string& id, HandlerFunc h) override {
    std::lock_guard lk(mu);
    handlers[id] = std::move(h);
  }
  void RegisterHandlerStream(const std::string& id, HandlerStreamFunc h) override {
    std::lock_guard lk(mu);
    streams[id] = std::move(h);
  }
  void RemoveCloser(const std::string& id) override {
    std::lock_guard lk(mu);
    closers.erase(id);
  }
  void RemoveDescriptor(const std::string& id) override {
    std::lock_guard lk(mu);
    descriptors.erase(id);
  }
  // Follows the contract of the interface: a failing old closer returns before any table is
  // touched, so the old handlers, descriptor and closer all stay in place.
  zb::Status ReplaceArtifact(const std::vector<std::string>& remove, std::map<std::string, HandlerFunc> h,
                             std::map<std::string, HandlerStreamFunc> s, PluginDescriptorData d, CloseFunc old_closer,
                             CloseFunc new_closer) override {
    // Runs before mu is taken, so a closer that waits for running calls does not block lookups in
    // the tables.
    if (old_closer) {
      if (zb::Status st = old_closer(); !st) return st;
    }
    std::lock_guard lk(mu);
    // Removal comes before insertion because an id may be in both sets. With "plugin.notes.save"
    // in remove and in h, the new handler survives; the other order would erase it.
    for (const std::string& id : remove) {
      handlers.erase(id);
      streams.erase(id);
    }
    for (auto& [k, v] : h) handlers[k] = std::move(v);
    for (auto& [k, v] : s) streams[k] = std::move(v);
    // Copied out first, because d is moved from on the next line and the id is still needed as the
    // key for the closer.
    const std::string id = d.ID;
    descriptors[id] = std::move(d);
    // An instance without a closer must also drop the entry of its predecessor, or the map would
    // go on holding the closer of an instance that is already stopped.
    if (new_closer) {
      closers[id] = std::move(new_closer);
    } else {
      closers.erase(id);
    }
    return {};
  }
  void UnregisterHandler(const std::string& id) override {
    std::lock_guard lk(mu);
    handlers.erase(id);
    streams.erase(id);
  }
  // Returns a copy, or an empty function for an unknown id, so the caller invokes it without
  // holding mu. A call that blocks then leaves the tables usable by other threads.
  HandlerFunc Handler(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = handlers.find(id);
    return it == handlers.end() ? nullptr : it->second;
  }

  std::mutex mu;
  std::map<std::string, CloseFunc> closers;
  std::map<std::string, PluginDescriptorData> descriptors;
  std::map<std::string, HandlerFunc> handlers;
  std::map<std::string, HandlerStreamFunc> streams;
};

// Opens every artifact as an instance that answers "<generation>:<callable>:<payload>".
class ScriptedOpener final : public ArtifactOpener {
 public:
  zb::Result<OpenedArtifact> Open(const domain::PluginAbi&, const std::string&, const std::string& entry,
                                  const std::string&, const std::set<std::string>& granted, std::string_view) override {
    std::lock_guard lk(mu);
    // Counted before the failure check, so a refused open uses up a number too. Tests compare this
    // count to prove that the opener was, or was not, reached.
    ++opens;
    last_entry = entry;
    last_granted = granted;
    if (fail) return zb::Fail(std::string("spawn refused"));
    // A per-instance copy that the closures capture by value; reading opens later would give the
    // number of the newest instance instead.
    const int gen = opens;
    OpenedArtifact out;
    out.invoke = [this, gen](const wc::ContextPtr&, std::string_view callable,
                             std::string_view payload) -> zb::Result<std::string> {
      // Lets a test park a call inside the instance: entered tells the test that the call has
      // arrived, and released holds it until the test sets block. Neither step takes mu, so
      // opening and closing go on meanwhile. A promise can be set only once, so one opener
      // supports a single "block" call.
      if (payload == "block") {
        entered.set_value();
        released.wait();
      }
      return std::to_string(gen) + ":" + std::string(callable) + ":" + std::string(payload);
    };
    // Read at open time, so a test can switch streaming on between a load and a prepare and give a
    // stream to the later instances alone.
    if (streaming) {
      out.stream = [gen](const wc::ContextPtr&, std::string_view callable, std::string_view,
                         const EmitFunc& emit) -> zb::Result<std::string> {
        (void)emit("piece");
        return std::to_string(gen) + ":" + std::string(callable) + ":end";
      };
    }
    out.closer = [this, gen]() -> zb::Status {
      std::lock_guard lk(mu);
      // Appends rather than sets a flag, which lets tests check the order of closing as well as
      // the fact of it.
      closed.push_back(gen);
      return {};
    };
    out.http_addr = http_addr;
    return out;
  }

  std::mutex mu;
  int opens = 0;
  bool fail = false;
  bool streaming = false;
  std::string http_addr;
  std::string last_entry;
  std::set<std::string> last_granted;
  std::vector<int> closed;
  std::promise<void> entered;
  std::promise<void> block;
  // Must stay below block: members are initialised in declaration order, and this initialiser
  // takes its future from that promise.
  std::shared_future<void> released = block.get_future().share();
};

// Gives each test its own directory, host, opener and loader. The two files differ in content and
// so in digest: a.bin serves as the running artifact and b.bin as a different one.
class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    // The process id keeps parallel test processes apart, and the counter keeps apart the fixtures
    // built within one process.
    dir_ = fs::temp_directory_path() / ("qn-loader-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    Write("a.bin", "artifact one");
    Write("b.bin", "artifact two");
    opener_ = std::make_shared<ScriptedOpener>();
    loader_.SetOpener(opener_);
  }
  ~LoaderTest() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Builds a request that passes every check, so a test spoils just the field it is about. Three
  // callables plus one listened event make four handlers, which is the count that the unload tests
  // expect.
  domain::PluginArtifactLoadReq Req(std::string id, std::string file, bool with_hash = true) {
    domain::PluginArtifactLoadReq r;
    r.Manifest.ID = id;
    r.Manifest.Name = "Notes";
    r.Manifest.Version = "1.0.0";
    r.Manifest.Runtime = "native";
    r.Manifest.ProtocolVersion = 2;
    r.Manifest.Namespace = "notes";
    // The empty entry is deliberate input: the granted set handed to the opener must come out
    // without it.
    r.Manifest.Permissions = {"fs.read", "", "app.state"};
    for (const char* c : {"save", "load", "list"}) {
      domain::AppCallableDescriptor d;
      d.ID = c;
      d.RequestSchema = "Req";
      d.ResponseSchema = "Resp";
      d.Streaming = std::string(c) == "list";
      r.Manifest.Callables.push_back(d);
    }
    r.Manifest.Listens = {"app_lifecycle"};
    r.Abi.Name = "abi";
    r.Abi.Version = 1;
    r.Abi.Encoding = "binarycodec-v1";
    r.Abi.InvokeSymbol = "PluginInvoke";
    r.Abi.ContractVersion = "1";
    r.Abi.Isolation = "subprocess";
    r.Abi.TrustClass = "first_party";
    r.Abi.Signer = "quillnest";
    r.ArtifactPath = Path(file);
    std::ifstream in(r.ArtifactPath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without this the hash stays empty, which lets a test ask for a load that does not say which
    // content it expects.
    if (with_hash) r.ArtifactHash = Sha256Hex(bytes);
    return r;
  }
  // Folds the outcomes into one string, so a missing handler, a failed call and a reply can each
  // be compared with a plain literal.
  std::string Call(const std::string& call_id, std::string payload) {
    HandlerFunc h = host_.Handler(call_id);
    if (!h) return "no handler";
    auto r = h(wc::Background(), payload);
    return r ? *r : "error: " + r.error().Text();
  }

  static inline int counter_ = 0;
  fs::path dir_;
  // Declared before the loader, which keeps a raw pointer to it; members are destroyed in reverse
  // order, so the host outlives the loader.
  FakeHost host_;
  ArtifactLoader loader_{&host_};
  std::shared_ptr<ScriptedOpener> opener_;
};

TEST_F(LoaderTest, LoadRegistersCallablesEventsDescriptorAndCloser) {
  auto resp = loader_.Load(wc::Background(), Req("notes", "a.bin"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->PluginID, "notes");
  EXPECT_EQ(resp->Status.State, "active");
  EXPECT_EQ(resp->ArtifactHash, Sha256Hex("artifact one"));
  EXPECT_EQ(opener_->last_entry, "PluginInvoke");
  EXPECT_EQ(opener_->last_granted, (std::set<std::string>{"app.state", "fs.read"}));
  EXPECT_EQ(Call("plugin.notes.save", "x"), "1:save:x");
  // The prefix "plugin.notes." is gone by the time the instance is called, but the "__event__:"
  // marker stays and tells the instance that this is an event.
  EXPECT_EQ(Call("plugin.notes.__event__:app_lifecycle", "e"), "1:__event__:app_lifecycle:e");
  // A fresh load has no stream handlers; the unary one answers.
  EXPECT_TRUE(host_.streams.empty());
  const PluginDescriptorData& d = host_.descriptors.at("notes");
  // Callables keep manifest order, and the event route is absent although a handler was registered
  // for it.
  EXPECT_EQ(d.Callables, (std::vector<std::string>{"plugin.notes.save", "plugin.notes.load", "plugin.notes.list"}));
  EXPECT_TRUE(d.Trusted);
  EXPECT_EQ(d.SchemaHash, "");
  EXPECT_TRUE(host_.closers.contains("notes"));
}

TEST_F(LoaderTest, RefusalsBeforeAnythingOpens) {
  struct Case {
    std::string name;
    domain::PluginArtifactLoadReq req;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"no id", Req("", "a.bin"), "pluginhost: manifest id is required"});
  cases.push_back({"no path", Req("notes", "a.bin"), "pluginhost: artifact path is required"});
  cases.back().req.ArtifactPath.clear();
  cases.push_back({"invalid", Req("notes", "a.bin"), "pluginhost: manifest validation: plugin signer is required"});
  cases.back().req.Abi.Signer.clear();
  cases.push_back({"missing", Req("notes", "a.bin"),
                   "pluginhost: read artifact: open " + Path("gone.bin") + ": No such file or directory"});
  cases.back().req.ArtifactPath = Path("gone.bin");
  cases.push_back({"mismatch", Req("notes", "a.bin"), "pluginhost: artifact hash mismatch"});
  cases.back().req.ArtifactHash = Sha256Hex("other");
  for (const Case& c : cases) {
    auto r = loader_.Load(wc::Background(), c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Has to come before the last step, which does reach the opener and raises the count.
  EXPECT_EQ(opener_->opens, 0);

  ArtifactLoader bare(&host_);
  EXPECT_EQ(bare.Load(wc::Background(), Req("notes", "a.bin")).error().Text(),
            "pluginhost: artifact opener not configured");
  opener_->fail = true;
  EXPECT_EQ(loader_.Load(wc::Background(), Req("notes", "a.bin")).error().Text(),
            "pluginhost: open artifact: spawn refused");
  // A failed open leaves no record behind, so a later load of the same id starts afresh.
  EXPECT_FALSE(loader_.Get("notes"));
}

TEST_F(LoaderTest, SameArtifactAnswersFromTheRecordAndAnyOtherConflicts) {
  ASSERT_TRUE(loader_.Load(wc::Background(), Req("notes", "a.bin")));
  domain::PluginArtifactLoadReq again = Req("notes", "a.bin");
  // Hex digests match regardless of letter case: the upper-case hash still names the loaded
  // artifact, so the record answers and nothing is opened again.
  for (char& ch : again.ArtifactHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto same = loader_.Load(wc::Background(), again);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Status.Runtime, "native");
  EXPECT_EQ(same->Status.State, "active");
  EXPECT_EQ(opener_->opens, 1);

  // The first request names the very same file but gives no hash, and it conflicts as well: an
  // absent hash does not count as a match.
  for (const domain::PluginArtifactLoadReq& r : {Req("notes", "a.bin", false), Req("notes", "b.bin")}) {
    auto conflict = loader_.Load(wc::Background(), r);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().Text(),
              R"(pluginhost: artifact already loaded with a different artifact: plugin "notes"; unload first)");
    EXPECT_TRUE(IsArtifactConflictError(&conflict.error()));
    EXPECT_TRUE(IsInProcessDeferredError(conflict.error()));
  }
  // Built from text alone, with no wrapped cause, so only the text search can recognise it.
  const zb::Error as_text("appmanager: pluginhost: artifact already loaded with a different artifact: plugin x");
  EXPECT_TRUE(IsArtifactConflictError(&as_text));
  EXPECT_FALSE(IsArtifactConflictError(nullptr));
  const zb::Error other("pluginhost: artifact hash mismatch");
  EXPECT_FALSE(IsArtifactConflictError(&other));
}

TEST_F(LoaderTest, DriftedBackendSecretRespawns) {
  opener_->http_addr = "127.0.0.1:9000";
  domain::PluginArtifactLoadReq r = Req("notes", "a.bin");
  r.OnLoadConfig = zarvo::schema::Bytes(R"({"sessionSecret":"one"})");
  ASSERT_TRUE(loader_.Load(wc::Background(), r));
  // A configuration that carries no secret is not taken as a change, so the running instance
  // stays.
  domain::PluginArtifactLoadReq no_secret = r;
  no_secret.OnLoadConfig = zarvo::schema::Bytes(R"({"httpAddr":"x"})");
  ASSERT_TRUE(loader_.Load(wc::Background(), no_secret));
  EXPECT_EQ(opener_->opens, 1);
  // The member name matches in any letter case. The value now differs from the one the instance
  // was started with, so the same artifact is opened again as number 2 and number 1 is closed.
  r.OnLoadConfig = zarvo::schema::Bytes(R"({"SESSIONSECRET":"two"})");
  ASSERT_TRUE(loader_.Load(wc::Background(), r));
  EXPECT_EQ(opener_->opens, 2);
  EXPECT_EQ(opener_->closed, std::vector<int>{1});
  EXPECT_EQ(Call("plugin.notes.save", "x"), "2:save:x");
  EXPECT_EQ(OnLoadConfigSecret("not json"), "");
  EXPECT_EQ(OnLoadConfigSecret(""), "");
}

TEST_F(LoaderTest, InProcessUnloadKeepsTheRecordAndDefersTheNextLoad) {
  domain::PluginArtifactLoadReq r = Req("notes", "a.bin");
  r.Abi.Isolation = "inprocess";
  ASSERT_TRUE(loader_.Load(wc::Background(), r));
  auto removed = loader_.Unload(wc::Background(), {"notes", "", ""});
  ASSERT_TRUE(removed);
  // Three callables and one event route.
  EXPECT_EQ(removed->Removed, 4);
  // Detaching takes the handlers and the descriptor away from the host but does not run the closer
  // of the instance.
  EXPECT_TRUE(opener_->closed.empty());
  EXPECT_TRUE(host_.handlers.empty());
  EXPECT_FALSE(host_.descriptors.contains("notes"));
  // The record stays, and the permission and listener queries below still answer from it.
  ASSERT_TRUE(loader_.Get("notes"));
  EXPECT_TRUE(loader_.HasPermission("notes", "fs.read"));
  EXPECT_EQ(loader_.Listeners("app_lifecycle"), std::vector<std::string>{"notes"});
  auto again = loader_.Load(wc::Background(), r);
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().Text(),
      R"(pluginhost: artifact unload-pending: plugin "notes": the shared library stays mapped for the host process lifetime, restart the host to fully unload and re-load it)");
  EXPECT_TRUE(again.error().Is(kErrArtifactUnloadPending));
  EXPECT_TRUE(IsInProcessDeferredError(again.error()));
}

TEST_F(LoaderTest, UnloadClosesAChildProcessAndCountsItsHandlers) {
  EXPECT_EQ(loader_.Unload(wc::Background(), {"", "", ""}).error().Text(), "pluginhost: plugin id is required");
  // Unloading an unknown plug-in succeeds with a count of zero; only an empty id is an error.
  EXPECT_EQ(loader_.Unload(wc::Background(), {"ghost", "", ""})->Removed, 0);
  ASSERT_TRUE(loader_.Load(wc::Background(), Req("notes", "a.bin")));
  // The copied handler shares ownership of its record, so the record outlives its removal from the
  // loader and can still give a proper error.
  HandlerFunc kept = host_.Handler("plugin.notes.save");
  EXPECT_EQ(loader_.Unload(wc::Background(), {"notes", "", ""})->Removed, 4);
  EXPECT_EQ(opener_->closed, std::vector<int>{1});
  EXPECT_FALSE(loader_.Get("notes"));
  EXPECT_FALSE(host_.closers.contains("notes"));
  // A handler obtained before the unload no longer reaches the instance.
  EXPECT_EQ(kept(wc::Background(), "x").error().Text(), R"(pluginhost: plugin "notes" invoke is closed)");
  EXPECT_EQ(loader_.MaxOutputBytes("notes"), 0u);
  // An empty permission is granted even for a plug-in that is not loaded, while a named one needs
  // a record.
  EXPECT_TRUE(loader_.HasPermission("ghost", ""));
  EXPECT_FALSE(loader_.HasPermission("ghost", "fs.read"));
}

// Carries over four fields of a load request; whatever else the prepare request holds keeps its
// default.
domain::PluginArtifactReloadPrepareReq Prepare(const domain::PluginArtifactLoadReq& r) {
  domain::PluginArtifactReloadPrepareReq p;
  p.Manifest = r.Manifest;
  p.Abi = r.Abi;
  p.ArtifactPath = r.ArtifactPath;
  p.ArtifactHash = r.ArtifactHash;
  return p;
}

TEST_F(LoaderTest, ReloadPreparesOnceAndCommitsTheFirstToken) {
  EXPECT_EQ(loader_.PrepareReload(wc::Background(), Prepare(Req("notes", "b.bin"))).error().Text(),
            R"(pluginhost: plugin "notes" is not loaded)");
  // The candidate is opened before the check for a running plug-in, so the refusal has to close it
  // again. It used number 1, which makes the load below number 2.
  EXPECT_EQ(opener_->closed, std::vector<int>{1});
  ASSERT_TRUE(loader_.Load(wc::Background(), Req("notes", "a.bin")));
  opener_->streaming = true;
  auto first = loader_.PrepareReload(wc::Background(), Prepare(Req("notes", "b.bin")));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Token.size(), 36u);
  auto second = loader_.PrepareReload(wc::Background(), Prepare(Req("notes", "b.bin")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), R"(pluginhost: reload already prepared for plugin "notes")");
  // The running instance is untouched until the commit.
  EXPECT_EQ(Call("plugin.notes.save", "x"), "2:save:x");

  EXPECT_EQ(loader_.CommitReload(wc::Background(), " ").error().Text(), "pluginhost: reload token is required");
  // A blank token counts as missing, but a token is looked up exactly as given, so a leading space
  // makes it unknown.
  EXPECT_EQ(loader_.CommitReload(wc::Background(), " " + first->Token).error().Text(),
            "pluginhost: reload token not found");
  auto committed = loader_.CommitReload(wc::Background(), first->Token);
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(committed->ArtifactHash, Sha256Hex("artifact two"));
  EXPECT_EQ(Call("plugin.notes.save", "x"), "3:save:x");
  // Only a streaming callable of a candidate with a stream gets a stream handler.
  EXPECT_EQ(host_.streams.size(), 1u);
  EXPECT_TRUE(host_.streams.contains("plugin.notes.list"));
  // Number 1 is the candidate refused for want of a running plug-in, 4 the second prepare, refused
  // while 3 was pending, and 2 the instance that the commit replaced. Number 3 is now running.
  EXPECT_EQ(opener_->closed, (std::vector<int>{1, 4, 2}));
  // The commit used up the token, so it cannot be aborted afterwards.
  EXPECT_EQ(loader_.AbortReload(wc::Background(), first->Token).error().Text(), "pluginhost: reload token not found");
}

TEST_F(LoaderTest, CommitAfterUnloadKeepsTheCandidateForAbort) {
  ASSERT_TRUE(loader_.Load(wc::Background(), Req("notes", "a.bin")));
  auto token = loader_.PrepareReload(wc::Background(), Prepare(Req("notes", "b.bin")));
  ASSERT_TRUE(token);
  ASSERT_TRUE(loader_.Unload(wc::Background(), {"notes", "", ""}));
  // The failed commit must not consume the token, since the candidate is still running and the
  // abort is what closes it as number 2.
  EXPECT_EQ(loader_.CommitReload(wc::Background(), token->Token).error().Text(),
            R"(pluginhost: plugin "notes" is not loaded)");
  ASSERT_TRUE(loader_.AbortReload(wc::Background(), token->Token));
  EXPECT_EQ(opener_->closed, (std::vector<int>{1, 2}));
}

TEST_F(LoaderTest, CommitWaitsForARunningCallAndTheCallQueuedBehindItIsClosed) {
  ASSERT_TRUE(loader_.Load(wc::Background(), Req("notes", "a.bin")));
  HandlerFunc old_save = host_.Handler("plugin.notes.save");
  auto token = loader_.PrepareReload(wc::Background(), Prepare(Req("notes", "b.bin")));
  ASSERT_TRUE(token);

  std::future<zb::Result<std::string>> running =
      std::async(std::launch::async, [&] { return old_save(wc::Background(), "block"); });
  // Once this returns, the call is inside the instance and holds the gate shared, so the commit
  // cannot finish closing.
  opener_->entered.get_future().wait();
  // Fetched before the commit starts, because afterwards the loader may return the new record,
  // whose gate nobody is closing.
  std::shared_ptr<ArtifactRecord> old = loader_.Get("notes");
  std::future<zb::Result<domain::PluginArtifactReloadCommitResp>> commit;
  commit = std::async(std::launch::async, [&] { return loader_.CommitReload(wc::Background(), token->Token); });
  // The late call may start only once the closer has announced itself; started earlier, it could
  // enter beside the running call and succeed.
  ASSERT_TRUE(wc::testing::Eventually([&] { return old->gate.Closing(); }));
  std::future<zb::Result<std::string>> queued =
      std::async(std::launch::async, [&] { return old_save(wc::Background(), "late"); });
  // A zero wait only polls: the commit must still be held up, as the running call has not been
  // released.
  EXPECT_EQ(commit.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  opener_->block.set_value();
  ASSERT_TRUE(running.get());
  ASSERT_TRUE(commit.get());
  zb::Result<std::string> late = queued.get();
  // The result does not depend on whether the late call reached the gate before or after the
  // commit finished: in both cases it finds the old record closed.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), R"(pluginhost: plugin "notes" invoke is closed)");
}

TEST(SchemaHashTest, OrderIsPartOfTheHash) {
  EXPECT_EQ(ComputeSchemaHash({}), "");
  const std::vector<domain::AppSchemaRef> ab{{"A", "1", 0}, {"B", "2", 0}};
  const std::vector<domain::AppSchemaRef> ba{{"B", "2", 0}, {"A", "1", 0}};
  // Names and hashes are joined without separators, so the two entries give "A1B2" and the swapped
  // list gives "B2A1".
  EXPECT_EQ(ComputeSchemaHash(ab), Sha256Hex("A1B2"));
  EXPECT_NE(ComputeSchemaHash(ab), ComputeSchemaHash(ba));
  EXPECT_EQ(PluginCallID("notes", "save"), "plugin.notes.save");
  EXPECT_EQ(PluginCallID("notes", EventRoute("app_lifecycle")), "plugin.notes.__event__:app_lifecycle");
}

}  // namespace
}  // namespace quillnest::pluginhost
