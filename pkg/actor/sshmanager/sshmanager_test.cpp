/*
 * Exercises the SSH manager through the app runtime, as a client would: a case boots a container
 * over its own temporary directory, sends calls with a caller's role and subject, and compares the
 * answer or the exact error text. The manager lives as long as its Harness, so cases about
 * restarts, stops or the stored document close the Harness in an inner scope first and look at the
 * disk or ports afterwards. Cases that need a server build on a fixture that runs one loopback
 * sshd per suite in a shared static pointer and names its known-hosts file in the process
 * environment. Hosts are created first, then sessions or forwards are opened on their IDs.
 */
#include "pkg/actor/sshmanager/sshmanager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/vault/vault.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "wendrel/schema/manifest.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::sshmanager {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;

// An answer may arrive as the typed value, as JSON bytes or as some other value that is first
// turned into JSON, and the three are tried in that order. A decoding failure is recorded without
// stopping the test, and the caller then gets whatever was filled into a fresh T.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// The identity a call is sent with. An empty subject leaves its header out altogether instead of
// sending an empty one, which is how a case tests a caller without a subject.
struct Caller {
  std::string role;
  std::string subject;
};
const Caller kAdmin{"admin", "alice"};
// Agents need no subject for the calls they are allowed, such as listing hosts or running a
// command, so this one has none.
const Caller kAgent{"agent", ""};

// A container whose root spawns the SSH manager on a file store in `dir`.
class Harness {
 public:
  explicit Harness(const std::string& dir) {
    // Both closures below take a copy of these options, because the local is gone once the
    // constructor returns while the actor factory may still be held by the running app.
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = std::string(kStorePrefix)};
    o.key_file = (fs::path(dir) / "sshmanager.key").string();
    auto root = wendrel::app::WithRootActor([o] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        // A failed spawn becomes the root's own init status, so it surfaces as a start failure and
        // not as a missing service later on.
        if (auto made = ctx->Spawn(props, "sshmanager"); !made) return zb::Fail(made.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    // The lookup needs the booted app, so it comes second. It must succeed even when the manager
    // could not load its document, since the unreadable-document case sends its calls through this
    // same reference.
    manager_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(manager_ != nullptr);
  }

  // The answer, or the error text with the handler prefix removed.
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, const Caller& who = kAdmin) {
    // The role header is sent for every caller, while the subject header is added just for a
    // non-empty subject.
    wendrel::message::Headers headers{{std::string(wendrel::message::kHeaderCallerRole), who.role}};
    if (!who.subject.empty()) headers.emplace(std::string(wendrel::message::kHeaderCallerSubject), who.subject);
    // Final waits for the call's closing answer on a background context, so no time limit is set
    // from here.
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, manager_, call_id, payload, {headers})
                                ->Final(wendrel::concurrency::Background());
    // Exactly one half of the pair carries meaning: on an error the first is a default T, which
    // looks like an empty answer. Check the second before trusting the first.
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }

  // For hosts that are expected to be accepted. A refusal marks the test as failed but still
  // returns a default view with whatever ID that has, so cases that expect a refusal use Call
  // instead.
  domain::SshHostView Create(const domain::SshHostCreateReq& req) {
    auto [resp, err] = Call<domain::SshHostCreateResp>(kCallHostCreate, req);
    EXPECT_EQ(err, "") << req.Name;
    return resp.Host;
  }
  domain::SshHostListResp List(const Caller& who = kAdmin) {
    auto [resp, err] = Call<domain::SshHostListResp>(kCallHostList, domain::SshHostListReq{}, who);
    EXPECT_EQ(err, "");
    return resp;
  }
  // For calls where just the outcome matters: an empty string means success, anything else is the
  // error text.
  std::string Do(std::string_view call_id, const zs::Any& payload) { return Call<zs::Any>(call_id, payload).second; }
  // A streaming call, or the runtime's event stream of the manager.
  wa::CallPtr Stream(std::string_view call_id, const zs::Any& payload, const Caller& who = kAdmin) {
    // Same headers as Call, but the open call is handed back, so the caller reads its items one by
    // one with Next.
    wendrel::message::Headers headers{{std::string(wendrel::message::kHeaderCallerRole), who.role}};
    if (!who.subject.empty()) headers.emplace(std::string(wendrel::message::kHeaderCallerSubject), who.subject);
    return booted_->app->InvokeAsCaller(nullptr, manager_, call_id, payload, {headers});
  }
  // The effect class each call of the manager registered, by call id.
  std::map<std::string, std::string> Effects() {
    zb::Result<wendrel::schema::WendrelManifest> m = booted_->app->ExportWendrelManifest();
    EXPECT_TRUE(m) << m.error().Text();
    std::map<std::string, std::string> out;
    // EXPECT_TRUE above does not stop the function, so this guard keeps the failed result from
    // being read. The caller sees an empty map and ends its test on that.
    if (!m) return out;
    for (const zs::ManifestCallable& c : m->Manifest.callables) {
      // Namespace and name are joined with a dot to give the same form as the call id constants,
      // for example sshmanager.file_chmod, so the constants can be used as keys.
      if (c.ns == "sshmanager") out[c.ns + "." + c.name] = c.effect;
    }
    return out;
  }
  // This call goes to the app itself and not to the manager, naming the manager's service and
  // event topic in the request. Subscribe before doing what should be observed, as the session
  // case does.
  wa::CallPtr FollowEvents() {
    wendrel::message::Headers headers{{std::string(wendrel::message::kHeaderCallerRole), "admin"}};
    return booted_->app->InvokeAsCaller(
        nullptr, booted_->app->Self(), wendrel::app::kCallEventsSubscribeService,
        zs::Any(wendrel::app::EventSubscribeServiceReq{std::string(kServiceName), std::string(kEventSshManager)}),
        {headers});
  }

 private:
  // Members are destroyed in reverse order, so the reference below is dropped before the app.
  // Destroying the app is what stops the manager, which the scoped blocks in the tests rely on.
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr manager_;
};

// googletest builds a new fixture object for each test, so every case starts with its own
// directory. Within one case the directory outlives each Harness, which is what makes restarts
// testable.
class SshManagerTest : public ::testing::Test {
 protected:
  // Mirrors the layout the file store uses for the options set in Harness: data directory, then
  // prefix, then document name. A change to either side has to be made in both.
  fs::path DocPath() const { return fs::path(dir_.path()) / std::string(kStorePrefix) / "sshmanager.json"; }
  // A file that is missing or cannot be opened reads as empty text, not as an error.
  std::string ReadDoc() const {
    std::ifstream in(DocPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Call it before building the Harness, so that the manager finds the text when it starts. The
  // temporary stream is closed at the end of its statement, so the text is on disk when this
  // returns.
  void WriteDoc(const std::string& text) const {
    fs::create_directories(DocPath().parent_path());
    std::ofstream(DocPath()) << text;
  }
  TempDir dir_;
};

TEST_F(SshManagerTest, HostsKeepSecretsApartAndSealedOnDisk) {
  std::string id;
  {
    Harness h(dir_.path());
    // Port 0 means not given; the answer below carries 22 in its place.
    domain::SshHostView made = h.Create({.Name = "db",
                                         .Host = "10.0.0.5",
                                         .Port = 0,
                                         .User = "ops",
                                         .AuthMethod = "password",
                                         .Password = "hunter2-secret"});
    id = made.ID;
    EXPECT_EQ(made.ID.size(), 36u);
    EXPECT_EQ(made.Port, 22);
    EXPECT_TRUE(made.HasCredential);
    // The method says key but no key is supplied, so HasCredential has to follow the stored
    // secrets and not the chosen method.
    domain::SshHostView bare = h.Create({.Name = "bare", .Host = "10.0.0.6", .AuthMethod = "key"});
    EXPECT_FALSE(bare.HasCredential);
  }
  // Read after the inner Harness is gone, so the text includes anything the manager wrote up to
  // and during its stop.
  const std::string doc = ReadDoc();
  EXPECT_EQ(doc.find("hunter2-secret"), std::string::npos) << doc;
  // The absence of the plain password would also hold if it had been dropped. The sealing prefix
  // shows that a sealed value was stored.
  EXPECT_NE(doc.find(std::string(vault::kSealedPrefix)), std::string::npos) << doc;
  // After a restart the host and its credential are back.
  Harness h(dir_.path());
  domain::SshHostListResp list = h.List();
  ASSERT_EQ(list.Items.size(), 2u);
  // The first host created is still first after the restart, so the list order survives on disk
  // too.
  EXPECT_EQ(list.Items[0].ID, id);
  EXPECT_EQ(list.Items[0].Host, "10.0.0.5");
  EXPECT_TRUE(list.Items[0].HasCredential);
}

TEST_F(SshManagerTest, EveryCallDeclaresWhatItDoes) {
  Harness h(dir_.path());
  const std::map<std::string, std::string> effects = h.Effects();
  // With an empty map the loop below would pass without checking anything, so the test ends here
  // in that case.
  ASSERT_FALSE(effects.empty());
  // Without a class the gateway takes a call for the strongest one, so a
  // listing would be refused to a reader and asked of the user as a change.
  for (const auto& [id, effect] : effects) EXPECT_FALSE(effect.empty()) << id;
  // A sample, not the full set of calls. The names do not give the class away: reading a host's
  // status and making a remote directory are both declared irreversible, while creating a host
  // record is just mutating.
  const struct {
    std::string_view id, effect;
  } cases[] = {
      {kCallHostList, "none"},          {kCallSessionList, "none"},         {kCallFileRead, "none"},
      {kCallShellStream, "none"},       {kCallFolderReorder, "reversible"}, {kCallHostCreate, "mutating"},
      {kCallShellOpen, "irreversible"}, {kCallShellClose, "irreversible"},  {kCallFileMkdir, "irreversible"},
      {kCallStatusGet, "irreversible"}, {kCallHostRemove, "irreversible"},  {kCallHostKeyGet, "none"},
      {kCallHostKeyTrust, "mutating"},
  };
  for (const auto& c : cases) {
    auto it = effects.find(std::string(c.id));
    // A fatal check, because the next line dereferences the iterator, which must not be the end of
    // the map.
    ASSERT_NE(it, effects.end()) << c.id;
    EXPECT_EQ(it->second, c.effect) << c.id;
  }
}

TEST_F(SshManagerTest, HostNamesAreUniqueByteForByte) {
  Harness h(dir_.path());
  h.Create({.Name = "web", .Host = "a"});
  EXPECT_EQ(
      (h.Call<domain::SshHostCreateResp>(kCallHostCreate, domain::SshHostCreateReq{.Name = "web", .Host = "b"}).second),
      "host with name \"web\" already exists");
  // The leading blank is kept and makes this a different name from "web". Host names are not
  // trimmed, in contrast to folder names.
  EXPECT_EQ(h.Create({.Name = " web", .Host = "c"}).Name, " web");
  // Two and not three: the refused duplicate left nothing behind.
  EXPECT_EQ(h.List().Items.size(), 2u);
}

// An update treats the stored secrets as one unit. With none in the request they stay as they are;
// with any given, the new set takes the place of the old. Here a key path and key text are stored,
// survive an update without secrets, and are both gone after an update that brings just a
// password.
TEST_F(SshManagerTest, UpdateKeepsOrReplacesTheWholeCredential) {
  {
    Harness h(dir_.path());
    const std::string id =
        h.Create({.Name = "box", .Host = "h", .AuthMethod = "key", .KeyPath = "/k/id", .KeyData = "KEYTEXT"}).ID;
    // No secret given: the stored one stays.
    EXPECT_EQ(h.Do(kCallHostUpdate,
                   domain::SshHostUpdateReq{.ID = id, .Name = "box2", .Host = "h2", .Port = 2022, .AuthMethod = "key"}),
              "");
    // at() throws on an empty list, so a missing host fails the test instead of reading past the
    // end.
    domain::SshHostView v = h.List().Items.at(0);
    EXPECT_EQ(v.Name, "box2");
    EXPECT_EQ(v.Port, 2022);
    EXPECT_TRUE(v.HasCredential);
    // Only a password: the key path and key text are cleared.
    EXPECT_EQ(h.Do(kCallHostUpdate,
                   domain::SshHostUpdateReq{
                       .ID = id, .Name = "box2", .Host = "h2", .AuthMethod = "password", .Password = "pw"}),
              "");
    // Fields other than secrets are not merged. The request left the port out, so it arrives as 0
    // and becomes 22, although 2022 was stored a moment ago.
    EXPECT_EQ(h.List().Items.at(0).Port, 22);
    EXPECT_EQ(h.Do(kCallHostUpdate, domain::SshHostUpdateReq{.ID = "nope"}), "host \"nope\" not found");
  }
  // The credential on disk holds the password only (sealed), no key fields.
  const std::string doc = ReadDoc();
  // The names of a credential's fields stay readable on disk and just their values are sealed, so
  // a search for the names shows which secrets are stored.
  EXPECT_EQ(doc.find("keyPath"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("keyData"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"password\""), std::string::npos) << doc;
}

TEST_F(SshManagerTest, RemoveDropsTheHostAndItsCredential) {
  std::string id;
  {
    Harness h(dir_.path());
    id = h.Create({.Name = "gone", .Host = "h", .Password = "pw"}).ID;
    h.Create({.Name = "stays", .Host = "h"});
    EXPECT_EQ(h.Do(kCallHostRemove, domain::SshHostRemoveReq{.ID = id}), "");
    // Removing is not idempotent: the second attempt on the same ID is an error, which also proves
    // the first one took effect at once.
    EXPECT_EQ(h.Do(kCallHostRemove, domain::SshHostRemoveReq{.ID = id}), "host \"" + id + "\" not found");
    ASSERT_EQ(h.List().Items.size(), 1u);
    EXPECT_EQ(h.List().Items[0].Name, "stays");
  }
  // The ID is the thing to search for because the host record holds it and the credentials are
  // keyed by it. One search therefore covers both places.
  EXPECT_EQ(ReadDoc().find(id), std::string::npos) << ReadDoc();
}

// Agents get a reduced copy of each host: name, folder and the credential flag remain, while
// address, user, method and port come back blank or zero. A host marked AgentInvisible is missing
// from their list altogether.
TEST_F(SshManagerTest, AgentsSeeARedactedListWithoutHiddenHosts) {
  Harness h(dir_.path());
  h.Create({.Name = "open",
            .Host = "10.1.1.1",
            .Port = 2200,
            .User = "u",
            .AuthMethod = "key",
            .Group = "prod",
            .KeyData = "k"});
  h.Create({.Name = "secret", .Host = "10.1.1.2", .AgentInvisible = true, .Group = "hidden-folder"});
  domain::SshHostListResp admin = h.List();
  domain::SshHostListResp agent = h.List(kAgent);
  ASSERT_EQ(admin.Items.size(), 2u);
  ASSERT_EQ(agent.Items.size(), 1u);
  const domain::SshHostView& v = agent.Items[0];
  EXPECT_EQ(v.Name, "open");
  EXPECT_EQ(v.Host, "");
  EXPECT_EQ(v.User, "");
  EXPECT_EQ(v.AuthMethod, "");
  EXPECT_EQ(v.Port, 0);
  EXPECT_EQ(v.Group, "prod");
  // The flag tells an agent that the host is ready to use without giving away what kind of secret
  // is stored.
  EXPECT_TRUE(v.HasCredential);
  EXPECT_EQ(agent.Groups, admin.Groups);  // hidden hosts still contribute their folders
  // The folder "prod" was mentioned first, yet "hidden-folder" leads, so the order here is by name
  // and not by creation.
  EXPECT_EQ(admin.Groups, (std::vector<std::string>{"hidden-folder", "prod"}));
}

TEST_F(SshManagerTest, OnlyAdministratorsWithASubjectChangeAnything) {
  Harness h(dir_.path());
  struct Case {
    Caller who;
    std::string want;
  };
  // The role is checked before the subject. The agent has no subject either, yet is refused for
  // its role; the missing subject is reported just for the admin, whose role passes.
  const std::vector<Case> cases{
      {kAgent, "forbidden: requires admin role, got \"agent\""},
      {{"admin", ""}, "forbidden: SSH caller subject is required"},
      {{"developer", "dev"}, "forbidden: requires admin role, got \"developer\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((h.Call<domain::SshHostCreateResp>(kCallHostCreate, domain::SshHostCreateReq{.Name = "x"}, c.who).second),
              c.want);
    // Reading the history is held to the same rule as a change, although it alters nothing.
    EXPECT_EQ((h.Call<domain::SshHistoryListResp>(kCallHistoryList, domain::SshHistoryListReq{}, c.who).second),
              c.want);
    EXPECT_EQ(
        (h.Call<domain::SshFolderCreateResp>(kCallFolderCreate, domain::SshFolderCreateReq{.Name = "f"}, c.who).second),
        c.want);
  }
  // Listing hosts has a wider rule than the calls above: agents pass, but a viewer does not. The
  // admin passes too, as the next check shows, although the text names other roles.
  EXPECT_EQ((h.Call<domain::SshHostListResp>(kCallHostList, domain::SshHostListReq{}, {"viewer", "v"}).second),
            "forbidden: requires agent or manager role, got \"viewer\"");
  // None of the refused creates stored a host.
  EXPECT_TRUE(h.List().Items.empty());
}

TEST_F(SshManagerTest, FoldersCreateRenameReorderRemove) {
  Harness h(dir_.path());
  // Blanks around a folder name are cut off, so " ops " is stored as "ops" and the next create
  // collides with it. A name of blanks alone is left empty by that and refused.
  EXPECT_EQ(h.Do(kCallFolderCreate, domain::SshFolderCreateReq{.Name = " ops "}), "");
  EXPECT_EQ(h.Do(kCallFolderCreate, domain::SshFolderCreateReq{.Name = "ops"}), "folder \"ops\" already exists");
  EXPECT_EQ(h.Do(kCallFolderCreate, domain::SshFolderCreateReq{.Name = "  "}), "folder name required");
  h.Create({.Name = "a", .Host = "h", .Group = "implied"});
  // A folder only a host names counts as existing.
  EXPECT_EQ(h.Do(kCallFolderCreate, domain::SshFolderCreateReq{.Name = "implied"}),
            "folder \"implied\" already exists");
  // Renaming it moves the host and makes the folder explicit.
  EXPECT_EQ(h.Do(kCallFolderRename, domain::SshFolderRenameReq{.From = "implied", .To = "web"}), "");
  domain::SshHostListResp list = h.List();
  EXPECT_EQ(list.Items.at(0).Group, "web");
  // The implied folder's old name is gone, since the one host that named it has moved to "web".
  EXPECT_EQ(list.Groups, (std::vector<std::string>{"ops", "web"}));
  EXPECT_EQ(h.Do(kCallFolderRename, domain::SshFolderRenameReq{.From = "none", .To = "x"}),
            "folder \"none\" not found");
  // Puts "web" ahead of "ops", the reverse of the order just listed, so the next check cannot pass
  // by accident of sorting.
  EXPECT_EQ(h.Do(kCallFolderReorder, domain::SshFolderReorderReq{.Names = {"web", "ops"}}), "");
  EXPECT_EQ(h.List().Groups, (std::vector<std::string>{"web", "ops"}));
  EXPECT_EQ(h.Do(kCallFolderRemove, domain::SshFolderRemoveReq{.Name = " web "}), "");
  list = h.List();
  // Removing a folder does not remove its hosts; they stay listed without a folder.
  EXPECT_EQ(list.Items.at(0).Group, "");
  EXPECT_EQ(list.Groups, (std::vector<std::string>{"ops"}));
  // Removing an unknown folder succeeds, while renaming one is an error.
  EXPECT_EQ(h.Do(kCallFolderRemove, domain::SshFolderRemoveReq{.Name = "never"}), "");
}

TEST_F(SshManagerTest, SnippetsAndHistory) {
  std::vector<std::string> stored;
  // The quotes are part of each element, so joining them with commas gives the inside of a JSON
  // array: "cmd1","cmd2" and so on up to "cmd8".
  for (int i = 1; i <= 8; ++i) stored.push_back("\"cmd" + std::to_string(i) + "\"");
  std::string history;
  for (const std::string& s : stored) history += (history.empty() ? "" : ",") + s;
  WriteDoc(R"({"hosts":null,"history":[)" + history + "]}");
  Harness h(dir_.path());
  EXPECT_TRUE(h.List().Items.empty());  // a null host list reads as none
  struct Case {
    std::int32_t limit;
    std::size_t want;
  };
  // A positive limit cuts the list, and zero or less means no limit. With eight entries stored, 5
  // gives five, while 0 and -1 both give all eight.
  for (const Case& c : std::vector<Case>{{5, 5}, {0, 8}, {-1, 8}}) {
    auto [resp, err] =
        h.Call<domain::SshHistoryListResp>(kCallHistoryList, domain::SshHistoryListReq{.Limit = c.limit});
    ASSERT_EQ(err, "");
    ASSERT_EQ(resp.Items.size(), c.want) << c.limit;
    // The cut keeps the front of the stored list, so the first entry is the same for every limit.
    EXPECT_EQ(resp.Items.front(), "cmd1");
  }
  // A name made of blanks counts as missing when a command is created.
  EXPECT_EQ(
      (h.Call<domain::SshCommandCreateResp>(kCallCommandCreate, domain::SshCommandCreateReq{.Name = "   "}).second),
      "command name is required");
  auto [made, err] = h.Call<domain::SshCommandCreateResp>(
      kCallCommandCreate, domain::SshCommandCreateReq{.Name = "disk", .Content = "df -h", .Category = "ops"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(made.Item.ID.size(), 36u);
  // An update may set an empty name.
  EXPECT_EQ(h.Do(kCallCommandUpdate, domain::SshCommandUpdateReq{.ID = made.Item.ID, .Name = "", .Content = "df"}), "");
  auto [list, lerr] = h.Call<domain::SshCommandListResp>(kCallCommandList, domain::SshCommandListReq{});
  // Still one entry after the update, so it changed the command in place and added none. The fatal
  // check also guards the index below.
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].Content, "df");
  EXPECT_EQ(h.Do(kCallCommandRemove, domain::SshCommandRemoveReq{.ID = made.Item.ID}), "");
  EXPECT_EQ(h.Do(kCallCommandRemove, domain::SshCommandRemoveReq{.ID = made.Item.ID}),
            "command \"" + made.Item.ID + "\" not found");
}

TEST_F(SshManagerTest, SecretsInStoredHostRecordsAreMovedAndRewrittenOnce) {
  // A document whose host record carries the secret itself, next to a credential entry for the
  // same ID with another secret. On loading, the record's key path has to win: it moves into the
  // credentials, and the password stored there is discarded.
  WriteDoc(R"({"hosts":[{"Id":"h1","Name":"old","Host":"x","Port":22,"User":"u","AuthMethod":"key",)"
           R"("AgentInvisible":false,"KeyPath":"/keys/id_old"}],)"
           R"("credentials":{"h1":{"password":"stale"}}})");
  {
    Harness h(dir_.path());
    EXPECT_TRUE(h.List().Items.at(0).HasCredential);
  }
  // The inner Harness did nothing but list, so any change in the text comes from loading the
  // document and not from an edit.
  const std::string doc = ReadDoc();
  // The searches depend on letter case. "KeyPath" is the field of a host record and must be gone,
  // while "keyPath" is the field of a credential and must be present.
  EXPECT_EQ(doc.find("KeyPath"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("/keys/id_old"), std::string::npos) << doc;  // sealed now
  EXPECT_EQ(doc.find("stale"), std::string::npos) << doc;         // replaced with the record's secrets
  EXPECT_EQ(doc.find("\"password\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"keyPath\""), std::string::npos) << doc;
}

// Hosts that cannot be read keep the manager up failed: its calls (a change
// included) answer the cause naming the file, and neither the change nor
// the stop writes over it.
TEST_F(SshManagerTest, AnUnreadableDocumentFailsTheManagerAndIsNeverWrittenOver) {
  persist::document::testing::ForEachUnreadable(kServiceName, DocPath().string(), [&](const std::string& cause) {
    // Built inside the callback, so the manager has also stopped by the time the callback returns
    // and a write made during the stop would already be on disk. Its constructor checks in passing
    // that the service can still be found after a failed load.
    Harness h(dir_.path());
    // One change and one read, as both must answer with the cause.
    for (const auto& [call_id, payload] : std::vector<std::pair<std::string_view, zs::Any>>{
             {kCallHostCreate, domain::SshHostCreateReq{.Name = "new", .Host = "h"}},
             {kCallHostList, domain::SshHostListReq{}}}) {
      persist::document::testing::ExpectCause(h.Do(call_id, payload), cause, call_id);
    }
  });
}

// Commands through the actor, against a real sshd.
class SshManagerExecTest : public SshManagerTest {
 protected:
  // Runs once before the first test of a suite. Derived fixtures inherit it, so the exec, session
  // and tunnel suites each start a server of their own in the one static pointer, and
  // TearDownTestSuite clears it before the next suite. The known-hosts variable is set here so
  // that strict host key checks pass for this server.
  static void SetUpTestSuite() {
    auto started = testing::Sshd::Start();
    ASSERT_TRUE(started) << started.error().Text();
    // Ownership moves to a raw static pointer, which TearDownTestSuite has to delete.
    sshd_ = std::move(*started).release();
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // A host record that can log in to the suite's server, with the private key given as text and
  // not as a path. Cases change single fields of the result, such as the port, to get a host that
  // cannot be reached.
  static domain::SshHostCreateReq Loopback(std::string name, bool hidden = false) {
    const domain::SshHost h = sshd_->Host();
    return {.Name = std::move(name),
            .Host = h.Host,
            .Port = h.Port,
            .User = h.User,
            .AuthMethod = "key",
            .AgentInvisible = hidden,
            .KeyData = h.KeyData};
  }
  static testing::Sshd* sshd_;
};
testing::Sshd* SshManagerExecTest::sshd_ = nullptr;

TEST_F(SshManagerExecTest, RunsACommandWithTheSavedCredential) {
  Harness h(dir_.path());
  const std::string id = h.Create(Loopback("box")).ID;
  // Sent as an agent: running commands is open to agents on hosts they can see, and the saved
  // credential is used without ever being shown to them.
  auto [resp, err] =
      h.Call<domain::SshExecResp>(kCallExec, domain::SshExecReq{.HostID = id, .Command = "uname"}, kAgent);
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Stdout, "Linux\n");
  EXPECT_EQ(resp.ExitCode, 0);
  EXPECT_FALSE(resp.Truncated);
  auto [failed, ferr] =
      h.Call<domain::SshExecResp>(kCallExec, domain::SshExecReq{.HostID = id, .Command = "exit 5"}, kAdmin);
  ASSERT_EQ(ferr, "");
  EXPECT_EQ(failed.ExitCode, 5);  // a failing command is not a failed call
}

// A host whose key the program's known-hosts file lacks (here: no file at
// all) is refused; an administrator reads its key, and trusting the
// fingerprint read records it, after which commands run. A fingerprint other
// than the one the server presents is refused and records nothing.
TEST_F(SshManagerExecTest, AnUnknownHostKeyIsReadThenTrustedAsShown) {
  Harness h(dir_.path());
  const std::string id = h.Create(Loopback("fresh")).ID;
  // Neither this file nor its directory exists yet. The manager is already running when the
  // variable changes, so the case depends on the path being read when it is needed and not at
  // boot. The environment belongs to the whole process, which is why the last line puts the
  // suite's own file back.
  const std::string known = (fs::path(dir_.path()) / "known" / "known_hosts").string();
  ::setenv(std::string(client::kKnownHostsEnv).c_str(), known.c_str(), 1);
  const domain::SshExecReq uname{.HostID = id, .Command = "uname"};
  const std::string before = h.Call<domain::SshExecResp>(kCallExec, uname).second;
  EXPECT_NE(before.find("strict host key: knownhosts "), std::string::npos) << before;

  auto [key, err] = h.Call<SshHostKey>(kCallHostKeyGet, SshHostKeyGetReq{.HostID = id});
  ASSERT_EQ(err, "");
  EXPECT_EQ(key.HostID, id);
  EXPECT_TRUE(key.Fingerprint.starts_with("SHA256:")) << key.Fingerprint;
  // Reading a key does not record it; just the trust call below does.
  EXPECT_FALSE(key.Known);
  // Built after the key was read, because the rows and one expected text contain its real
  // fingerprint. Each row breaks a single condition: the role, the host, a fingerprint that is
  // more than blanks, and a match with the key the server presents now.
  const struct {
    const char* name;
    Caller who;
    SshHostKeyTrustReq req;
    std::string want;
  } refused[] = {
      {"an agent",
       kAgent,
       {.HostID = id, .Fingerprint = key.Fingerprint},
       "forbidden: requires admin role, got \"agent\""},
      {"no such host", kAdmin, {.HostID = "nope", .Fingerprint = key.Fingerprint}, "host \"nope\" not found"},
      {"no fingerprint", kAdmin, {.HostID = id, .Fingerprint = " "}, "fingerprint is required"},
      {"another key than shown",
       kAdmin,
       {.HostID = id, .Fingerprint = "SHA256:other"},
       "ssh trust: the host now presents the key " + key.Fingerprint + ", not SHA256:other"},
  };
  for (const auto& c : refused)
    EXPECT_EQ((h.Call<SshHostKey>(kCallHostKeyTrust, c.req, c.who).second), c.want) << c.name;
  EXPECT_EQ((h.Call<SshHostKey>(kCallHostKeyGet, SshHostKeyGetReq{.HostID = id}, kAgent).second),
            "forbidden: requires admin role, got \"agent\"");
  // Checked after all the refusals and before the accepted call, so it covers each of them: not
  // even an empty file was created.
  EXPECT_FALSE(fs::exists(known));

  auto [trusted, terr] =
      h.Call<SshHostKey>(kCallHostKeyTrust, SshHostKeyTrustReq{.HostID = id, .Fingerprint = key.Fingerprint});
  ASSERT_EQ(terr, "");
  EXPECT_TRUE(trusted.Known);
  EXPECT_EQ(trusted.Fingerprint, key.Fingerprint);
  // Asked again in a separate call, so the answer comes from what was recorded and not just from
  // the trust call's reply.
  EXPECT_TRUE((h.Call<SshHostKey>(kCallHostKeyGet, SshHostKeyGetReq{.HostID = id}).first.Known));
  auto [ran, rerr] = h.Call<domain::SshExecResp>(kCallExec, uname);
  EXPECT_EQ(rerr, "");
  EXPECT_EQ(ran.Stdout, "Linux\n");
  ::setenv(std::string(client::kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1);
}

TEST_F(SshManagerExecTest, RefusesHiddenUnknownHostsAndBlankCommands) {
  Harness h(dir_.path());
  const std::string hidden = h.Create(Loopback("hidden", true)).ID;
  struct Case {
    Caller who;
    domain::SshExecReq req;
    std::string want;
  };
  // A hidden host and one that does not exist give an agent the same text, so the error does not
  // reveal that the hidden one exists. The viewer is refused for its role before the host matters.
  const std::vector<Case> cases{
      {kAgent, {.HostID = hidden, .Command = "true"}, "host \"" + hidden + "\" not found"},
      {kAgent, {.HostID = "nope", .Command = "true"}, "host \"nope\" not found"},
      {kAdmin, {.HostID = hidden, .Command = "  "}, "command is required"},
      {{"viewer", "v"},
       {.HostID = hidden, .Command = "true"},
       "forbidden: requires agent or manager role, got \"viewer\""},
  };
  for (const Case& c : cases) EXPECT_EQ((h.Call<domain::SshExecResp>(kCallExec, c.req, c.who).second), c.want);
  // An administrator reaches the hidden host.
  EXPECT_EQ((h.Call<domain::SshExecResp>(kCallExec, domain::SshExecReq{.HostID = hidden, .Command = "true"}).second),
            "");
}

TEST_F(SshManagerExecTest, StatusListCollectsEveryVisibleHost) {
  Harness h(dir_.path());
  const std::string up = h.Create(Loopback("up")).ID;
  domain::SshHostCreateReq down = Loopback("down");
  down.Port = 1;  // nothing listens there
  const std::string down_id = h.Create(down).ID;
  h.Create(Loopback("hidden", true));
  auto [list, err] = h.Call<domain::SshStatusListResp>(kCallStatusList, domain::SshStatusListReq{}, kAgent);
  ASSERT_EQ(err, "");
  // An unreachable host does not fail the listing. It takes its place in creation order with
  // Connected false and an empty Timestamp, meaning nothing was collected.
  ASSERT_EQ(list.Items.size(), 2u);  // the hidden host is left out for an agent
  EXPECT_EQ(list.Items[0].HostID, up);
  EXPECT_TRUE(list.Items[0].Connected);
  EXPECT_EQ(list.Items[0].LoadAvg.size(), 3u);
  EXPECT_FALSE(list.Items[0].Timestamp.empty());
  EXPECT_EQ(list.Items[1].HostID, down_id);
  EXPECT_FALSE(list.Items[1].Connected);
  EXPECT_EQ(list.Items[1].Timestamp, "");
  auto [one, oerr] = h.Call<domain::SshStatusResp>(kCallStatusGet, domain::SshStatusReq{.HostID = up}, kAgent);
  ASSERT_EQ(oerr, "");
  EXPECT_TRUE(one.Status.Connected);
  EXPECT_GT(one.Status.MemTotal, 0);
  // Asking for a single host by an unknown ID is an error, unlike the list, which reports trouble
  // per host.
  EXPECT_EQ((h.Call<domain::SshStatusResp>(kCallStatusGet, domain::SshStatusReq{.HostID = "x"}, kAgent).second),
            "host \"x\" not found");
}

// Shell sessions, remote files and transfers through the actor.
class SshManagerSessionTest : public SshManagerExecTest {
 protected:
  // Two different outcomes are checked: an empty error means the call was accepted, while
  // Connected says whether the login worked. A failed connection is reported inside the answer,
  // with no session ID.
  std::string Open(Harness& h, const std::string& host_id, const Caller& who = kAdmin) {
    auto [resp, err] =
        h.Call<domain::SshShellOpenResp>(kCallShellOpen, domain::SshShellOpenReq{.HostID = host_id}, who);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(resp.Connected) << resp.Error;
    return resp.SessionID;
  }
  // Sends raw keystrokes, so a command needs its own carriage return to be run, as in "ls\r". Just
  // the error text comes back; output has to be read from a stream.
  std::string Input(Harness& h, const std::string& sid, const std::string& data, const Caller& who = kAdmin) {
    return h.Call<domain::SshShellInputResp>(kCallShellInput, domain::SshShellInputReq{sid, data}, who).second;
  }
  domain::SshShellRunResp Run(Harness& h, const std::string& sid, const std::string& cmd) {
    auto [resp, err] = h.Call<domain::SshShellRunResp>(kCallShellRun, domain::SshShellRunReq{sid, cmd, 10000});
    EXPECT_EQ(err, "");
    return resp;
  }
  std::vector<std::string> History(Harness& h) {
    return h.Call<domain::SshHistoryListResp>(kCallHistoryList, domain::SshHistoryListReq{}).first.Items;
  }
  // Stream chunks until `done` says so, or at most ten seconds.
  static std::vector<domain::SshShellStreamChunk> ReadUntil(
      const wa::CallPtr& call, const std::function<bool(const std::vector<domain::SshShellStreamChunk>&)>& done) {
    // The condition is tested before the first read, so it has to cope with an empty list;
    // conditions that look at the last chunk check for that first.
    std::vector<domain::SshShellStreamChunk> got;
    // One deadline covers the whole loop, not each single read.
    auto [ctx, cancel] =
        wendrel::concurrency::WithTimeout(wendrel::concurrency::Background(), std::chrono::seconds(10));
    while (!done(got)) {
      zb::Result<zs::Any> next = call->Next(ctx);
      // The end of the stream, an error and the deadline all stop the loop quietly. Callers must
      // therefore check that the chunks hold what they waited for.
      if (!next) break;
      got.push_back(As<domain::SshShellStreamChunk>(*next));
    }
    cancel();
    return got;
  }
  // Joins the data of either the replayed or the live chunks, so text split across several chunks
  // can still be found.
  static std::string Text(const std::vector<domain::SshShellStreamChunk>& chunks, bool replay) {
    std::string out;
    for (const auto& c : chunks) {
      if (c.Replay == replay) out += c.Data.str();
    }
    return out;
  }
};

TEST_F(SshManagerSessionTest, SessionsOpenListAndClose) {
  Harness h(dir_.path());
  const std::string host = h.Create(Loopback("box")).ID;
  // Subscribed before the session opens, otherwise the opening event could be missed.
  auto events = h.FollowEvents();
  const std::string sid = Open(h, host);
  EXPECT_EQ(sid.size(), 36u);
  auto [admin, aerr] = h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{});
  ASSERT_EQ(aerr, "");
  ASSERT_EQ(admin.Items.size(), 1u);
  EXPECT_EQ(admin.Items[0].SessionID, sid);
  EXPECT_EQ(admin.Items[0].HostID, host);
  EXPECT_EQ(admin.Items[0].HostName, "box");
  EXPECT_EQ(admin.Items[0].HostAddr, "127.0.0.1:" + std::to_string(sshd_->port()));
  EXPECT_FALSE(admin.Items[0].User.empty());
  EXPECT_TRUE(admin.Items[0].Connected);
  // An agent sees the session without its connection details.
  auto [agent, gerr] = h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{}, kAgent);
  ASSERT_EQ(agent.Items.size(), 1u);
  EXPECT_EQ(agent.Items[0].HostAddr, "");
  EXPECT_EQ(agent.Items[0].User, "");

  EXPECT_EQ((h.Call<domain::SshShellCloseResp>(kCallShellClose, domain::SshShellCloseReq{sid}).second), "");
  // A closed session is forgotten, so closing it again is an error and the list below is empty.
  EXPECT_EQ((h.Call<domain::SshShellCloseResp>(kCallShellClose, domain::SshShellCloseReq{sid}).second),
            "session \"" + sid + "\" not found");
  EXPECT_TRUE(h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{}).first.Items.empty());

  // The page learns of both ends of the session.
  auto [ctx, cancel] = wendrel::concurrency::WithTimeout(wendrel::concurrency::Background(), std::chrono::seconds(10));
  std::vector<std::string> kinds;
  // Reads exactly two events, and the comparison after the loop also fixes their order. The shared
  // deadline keeps a missing event from blocking the test.
  while (kinds.size() < 2) {
    zb::Result<zs::Any> ev = events->Next(ctx);
    ASSERT_TRUE(ev) << ev.error().Text();
    domain::SshManagerEvent e = As<domain::SshManagerEvent>(*ev);
    EXPECT_EQ(e.SessionID, sid);
    EXPECT_EQ(e.HostName, "box");
    kinds.push_back(e.Kind);
  }
  cancel();
  EXPECT_EQ(kinds, (std::vector<std::string>{"open_session", "close_session"}));
}

TEST_F(SshManagerSessionTest, UnreachableAndHiddenHosts) {
  Harness h(dir_.path());
  domain::SshHostCreateReq down = Loopback("down");
  down.Port = 1;
  const std::string down_id = h.Create(down).ID;
  auto [resp, err] = h.Call<domain::SshShellOpenResp>(kCallShellOpen, domain::SshShellOpenReq{.HostID = down_id});
  // A host that cannot be reached is a normal answer with an error text inside and leaves no
  // session in the list, while an unknown host ID fails the call.
  ASSERT_EQ(err, "");
  EXPECT_FALSE(resp.Connected);
  EXPECT_FALSE(resp.Error.empty());
  EXPECT_EQ(resp.SessionID, "");
  EXPECT_TRUE(h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{}).first.Items.empty());
  EXPECT_EQ((h.Call<domain::SshShellOpenResp>(kCallShellOpen, domain::SshShellOpenReq{.HostID = "x"}).second),
            "host \"x\" not found");

  // A session on a host hidden from agents does not exist for them.
  const std::string hidden = h.Create(Loopback("hidden", true)).ID;
  EXPECT_EQ(
      (h.Call<domain::SshShellOpenResp>(kCallShellOpen, domain::SshShellOpenReq{.HostID = hidden}, kAgent).second),
      "host \"" + hidden + "\" not found");
  // Opened by an administrator, so the session really exists. The checks that follow show that
  // agents get the same answer as for a session ID that was never used.
  const std::string sid = Open(h, hidden);
  EXPECT_TRUE(
      h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{}, kAgent).first.Items.empty());
  const std::string missing = "session \"" + sid + "\" not found";
  EXPECT_EQ(Input(h, sid, "ls\r", kAgent), missing);
  EXPECT_EQ((h.Call<domain::SshFileListResp>(kCallFileList, domain::SshFileListReq{sid, "/"}, kAgent).second), missing);
  EXPECT_EQ((h.Call<domain::SshShellRunResp>(kCallShellRun, domain::SshShellRunReq{sid, "true", 0}, kAgent).second),
            missing);
  // The same session still takes input from the administrator, so the refusals above came from the
  // caller and not from a dead session.
  EXPECT_EQ(Input(h, sid, "true\r"), "");
}

TEST_F(SshManagerSessionTest, StreamsReplayThenLiveOutputThenTheEnd) {
  Harness h(dir_.path());
  const std::string sid = Open(h, h.Create(Loopback("box")).ID);
  // The terminal echoes the typed line as well as the output. Letting the shell do the sum keeps
  // the two apart: the echo has $((40+2)), and just the output has early-42.
  EXPECT_EQ(Run(h, sid, "echo early-$((40+2))").ExitCode, 0);
  auto stream = h.Stream(kCallShellStream, domain::SshShellStreamReq{sid});
  // Waits for the text __SR_EOF__0__, which follows the command's output in the session, so the
  // whole output has been replayed by then.
  auto got = ReadUntil(
      stream, [](const auto& chunks) { return Text(chunks, true).find("__SR_EOF__0__") != std::string::npos; });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Text(got, false), "");  // the replay comes first, in order
  EXPECT_LT(Text(got, true).find("early-42"), Text(got, true).find("__SR_EOF__0__")) << Text(got, true);

  // Sent after the replay was read, so its output has to arrive as live chunks. The sum again
  // makes live-43 appear in the output alone.
  ASSERT_EQ(Input(h, sid, "echo live-$((40+3))\r"), "");
  auto live =
      ReadUntil(stream, [](const auto& chunks) { return Text(chunks, false).find("live-43") != std::string::npos; });
  EXPECT_NE(Text(live, false).find("live-43"), std::string::npos);

  // Ending the login shell ends every stream with one Exited chunk.
  ASSERT_EQ(Input(h, sid, "exit\r"), "");
  auto end = ReadUntil(stream, [](const auto& chunks) { return !chunks.empty() && chunks.back().Exited; });
  ASSERT_FALSE(end.empty());
  EXPECT_TRUE(end.back().Exited);
  EXPECT_TRUE(end.back().Data.str().empty());
  auto list = h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{}).first;
  // A session whose shell has ended stays listed as not connected until someone closes it, so
  // callers get "is not connected" and not "not found".
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_FALSE(list.Items[0].Connected);
  const std::string not_connected = "session \"" + sid + "\" is not connected";
  EXPECT_EQ(Input(h, sid, "ls\r"), not_connected);
  EXPECT_EQ((h.Call<domain::SshFileListResp>(kCallFileList, domain::SshFileListReq{sid, "/"}).second), not_connected);
  // A stream of an ended session gives only the end.
  auto after = h.Stream(kCallShellStream, domain::SshShellStreamReq{sid});
  auto only = ReadUntil(after, [](const auto& chunks) { return !chunks.empty(); });
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].Exited);
}

TEST_F(SshManagerSessionTest, TypedCommandsGoToTheHistoryButPasswordsDoNot) {
  Harness h(dir_.path());
  const std::string sid = Open(h, h.Create(Loopback("box")).ID);
  // One call per character, so the manager has to assemble the line across calls before it can
  // record it. The leading colon is the shell's do-nothing command, so these lines have no effect
  // on the machine.
  for (char c : std::string(": one\r")) ASSERT_EQ(Input(h, sid, std::string(1, c)), "");
  // A carriage return with a line feed ends one line, not two; no empty entry appears in the
  // history.
  ASSERT_EQ(Input(h, sid, ": two\r\n"), "");
  ASSERT_EQ(Input(h, sid, ": one\r"), "");
  // Newest first and without repeats: after one, two and one again, the repeated command moves to
  // the front instead of being listed twice.
  EXPECT_EQ(History(h), (std::vector<std::string>{": one", ": two"}));

  // A line typed at a password prompt is written to the shell, never kept.
  ASSERT_EQ(Input(h, sid, "read -r -s -p 'Password: ' pw; echo \"got-${#pw}\"\r"), "");
  // The prompt may be printed before or after this stream starts, so the wait below looks at
  // replayed and live chunks together.
  auto stream = h.Stream(kCallShellStream, domain::SshShellStreamReq{sid});
  // The echoed command also contains "Password: ", followed by more text. The wait is over when
  // the last occurrence, which is ten characters long, ends exactly at the end of the output,
  // meaning the shell now waits at the prompt.
  ReadUntil(stream, [](const auto& chunks) {
    std::string t;
    for (const auto& c : chunks) t += c.Data.str();
    const std::size_t at = t.rfind("Password: ");
    return at != std::string::npos && at + 10 == t.size();
  });
  ASSERT_EQ(Input(h, sid, "hunter2\r"), "");
  // The shell prints just the length of what it read. The seven characters of the typed word give
  // got-7, which proves the input arrived without the word itself showing up in the output.
  auto answered =
      ReadUntil(stream, [](const auto& chunks) { return Text(chunks, false).find("got-7") != std::string::npos; });
  EXPECT_NE(Text(answered, false).find("got-7"), std::string::npos);
  const std::vector<std::string> history = History(h);
  // The loop below would prove nothing on an empty history.
  ASSERT_FALSE(history.empty());
  for (const std::string& cmd : history) EXPECT_EQ(cmd.find("hunter2"), std::string::npos) << cmd;
  EXPECT_EQ(ReadDoc().find("hunter2"), std::string::npos);

  // At most 200 distinct commands, the oldest dropped.
  std::string many;
  // 201 commands, c0 to c200, in a single input. With room for 200, the earlier entries and c0
  // drop out, leaving c200 at the front and c1 at the back.
  for (int i = 0; i < 201; ++i) many += ": c" + std::to_string(i) + "\r";
  ASSERT_EQ(Input(h, sid, many), "");
  const std::vector<std::string> full =
      h.Call<domain::SshHistoryListResp>(kCallHistoryList, domain::SshHistoryListReq{.Limit = 0}).first.Items;
  ASSERT_EQ(full.size(), 200u);
  EXPECT_EQ(full.front(), ": c200");
  EXPECT_EQ(full.back(), ": c1");
}

TEST_F(SshManagerSessionTest, RemovingAHostEndsItsSessions) {
  Harness h(dir_.path());
  const std::string host = h.Create(Loopback("box")).ID;
  const std::string sid = Open(h, host);
  // Removing the host cuts the connection of its session but leaves the session in the list, where
  // it can still be closed, as the last line shows.
  ASSERT_EQ((h.Call<domain::SshHostRemoveResp>(kCallHostRemove, domain::SshHostRemoveReq{host}).second), "");
  auto list = h.Call<domain::SshSessionListResp>(kCallSessionList, domain::SshSessionListReq{}).first;
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_FALSE(list.Items[0].Connected);
  EXPECT_EQ(Input(h, sid, "ls\r"), "session \"" + sid + "\" is not connected");
  EXPECT_EQ((h.Call<domain::SshShellCloseResp>(kCallShellClose, domain::SshShellCloseReq{sid}).second), "");
}

TEST_F(SshManagerSessionTest, RequestChecksComeBeforeTheSession) {
  Harness h(dir_.path());
  // The session "nope" does not exist in any of these requests, so whichever error comes back
  // shows which check ran first.
  auto [b, berr] = h.Call<domain::SshFileWriteBase64Resp>(kCallFileWriteBase64,
                                                          domain::SshFileWriteBase64Req{"nope", "/tmp/x", "%%"});
  EXPECT_TRUE(berr.starts_with("sshmanager.file_write_base64: invalid base64 content: ")) << berr;
  EXPECT_EQ(
      (h.Call<domain::SshFileWriteBase64Resp>(kCallFileWriteBase64, domain::SshFileWriteBase64Req{"nope", "", "aGk="})
           .second),
      "sshmanager.file_write_base64: path is required");
  EXPECT_EQ((h.Call<domain::SshFileChmodResp>(kCallFileChmod, domain::SshFileChmodReq{"nope", "/x", "7a5"}).second),
            "sshmanager.file_chmod: mode must be 3 octal digits, got \"7a5\"");
  // Both path and mode are bad here, and the path is reported, so it is checked before the mode.
  EXPECT_EQ((h.Call<domain::SshFileChmodResp>(kCallFileChmod, domain::SshFileChmodReq{"nope", "", "7a5"}).second),
            "sshmanager.file_chmod: path is required");
  // With path and mode in order, the request finally gets as far as the session lookup.
  EXPECT_EQ((h.Call<domain::SshFileChmodResp>(kCallFileChmod, domain::SshFileChmodReq{"nope", "/x", "755"}).second),
            "session \"nope\" not found");
}

TEST_F(SshManagerSessionTest, FilesMoveThroughTheSessionsConnection) {
  Harness h(dir_.path());
  TempDir remote;
  const std::string sid = Open(h, h.Create(Loopback("box")).ID);
  // The length is passed because the text has a zero byte in the middle; without it the string
  // would stop after "one". Three letters, the zero byte and three more make 7.
  const std::string bytes("one\0two", 7);
  // The directory "up" does not exist yet, so the upload has to create it.
  const std::string target = remote.path() + "/up/load.bin";
  auto [up, uerr] = h.Call<domain::SshUploadResp>(
      kCallUpload, domain::SshUploadReq{sid, target, zb::Base64Encode(bytes), false}, kAgent);
  ASSERT_EQ(uerr, "");
  EXPECT_EQ(up.BytesWritten, 7);
  auto [list, lerr] =
      h.Call<domain::SshFileListResp>(kCallFileList, domain::SshFileListReq{sid, remote.path() + "/up"});
  ASSERT_EQ(lerr, "");
  ASSERT_EQ(list.Entries.size(), 1u);
  EXPECT_EQ(list.Entries[0].Name, "load.bin");
  auto [down, derr] = h.Call<domain::SshDownloadResp>(kCallDownload, domain::SshDownloadReq{sid, target}, kAgent);
  ASSERT_EQ(derr, "");
  EXPECT_EQ(*zb::Base64Decode(down.Content), bytes);
  EXPECT_EQ(
      (h.Call<domain::SshFileDeleteResp>(kCallFileDelete, domain::SshFileDeleteReq{sid, remote.path() + "/up"}).second),
      "");
  // The server runs on this machine, so its files can be checked directly. The directory still
  // held load.bin, so deleting it takes the contents along.
  EXPECT_FALSE(fs::exists(remote.path() + "/up"));
}

// Port forwards. Their target is the loopback sshd itself, whose greeting
// shows that bytes came through.
class SshManagerTunnelTest : public SshManagerExecTest {
 protected:
  static std::string SshdAddr() { return "127.0.0.1:" + std::to_string(sshd_->port()); }
  // The first line the server at `addr` sends, or "" when it cannot be
  // reached or sends nothing.
  static std::string Greeting(const std::string& addr) {
    const std::size_t colon = addr.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string got;
    // A refused connection skips the read and leaves the result empty, which is how cases tell
    // that a forward's port is closed. Reading stops at the newline, at the end of the connection
    // or on an error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char c = 0;
      while (got.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    }
    ::close(fd);
    return got;
  }
  // Returns the count of the first forward found for the host, or 0 if there is none, so it suits
  // cases that open a single target per host.
  static std::int32_t RefCountOf(Harness& h, const std::string& host_id) {
    auto [list, err] = h.Call<domain::SshTunnelListResp>(kCallTunnelList, domain::SshTunnelListReq{});
    EXPECT_EQ(err, "");
    for (const domain::SshTunnelInfo& t : list.Items) {
      if (t.HostID == host_id) return t.RefCount;
    }
    return 0;
  }
};

// Follows one reference count through its life: the admin's open makes it 1, the agent's 2, and
// two storage resolutions 3 and 4. The agent's close brings it to 3 and the admin's to 2, and a
// second close by either is refused because that caller holds nothing more.
TEST_F(SshManagerTunnelTest, CallsAndStorageResolutionsShareOneForward) {
  Harness h(dir_.path());
  const std::string id = h.Create(Loopback("box")).ID;
  const std::string target = SshdAddr();
  auto [first, err1] = h.Call<domain::SshTunnelOpenResp>(
      kCallTunnelOpen, domain::SshTunnelOpenReq{.HostID = id, .TargetAddr = "  " + target + "\t"});
  ASSERT_EQ(err1, "");
  EXPECT_EQ(first.RefCount, 1);
  // An SSH server speaks first and its greeting starts with "SSH-2.0-", so finding that at
  // position 0 shows that bytes passed through the forward.
  EXPECT_EQ(Greeting(first.LocalAddr).rfind("SSH-2.0-", 0), 0u);
  // Blanks around the target do not make another forward.
  auto [second, err2] = h.Call<domain::SshTunnelOpenResp>(
      kCallTunnelOpen, domain::SshTunnelOpenReq{.HostID = id, .TargetAddr = target}, kAgent);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(second.LocalAddr, first.LocalAddr);
  EXPECT_EQ(second.RefCount, 2);

  // Every storage-layer resolution adds one reference.
  for (std::int32_t want : {3, 4}) {
    // A free function that is given no manager: it reaches the running one by way of the persist
    // layer, which is how storage code gets its tunnels.
    zb::Result<std::string> local = persist::ResolveTunnel(id, target);
    ASSERT_TRUE(local) << local.error().Text();
    EXPECT_EQ(*local, first.LocalAddr);
    EXPECT_EQ(RefCountOf(h, id), want);
  }
  zb::Result<std::string> unknown = persist::ResolveTunnel("nope", target);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "persist: resolve tunnel \"nope\": sshmanager: tunnel ref \"nope\": host not found");

  // A caller releases only the references it took.
  const domain::SshTunnelCloseReq close{.HostID = id, .TargetAddr = target};
  auto [closed, cerr] = h.Call<domain::SshTunnelCloseResp>(kCallTunnelClose, close, kAgent);
  ASSERT_EQ(cerr, "");
  // Closed stays false as long as others hold references, so the forward keeps running after this
  // close.
  EXPECT_FALSE(closed.Closed);
  EXPECT_EQ(closed.RefCount, 3);
  const std::string not_found = "tunnel \"" + id + "\" -> \"" + target + "\" not found";
  EXPECT_EQ((h.Call<domain::SshTunnelCloseResp>(kCallTunnelClose, close, kAgent).second), not_found);
  auto [last, lerr] = h.Call<domain::SshTunnelCloseResp>(kCallTunnelClose, close);
  ASSERT_EQ(lerr, "");
  EXPECT_FALSE(last.Closed) << "the storage layer's references stay";
  EXPECT_EQ(last.RefCount, 2);
  EXPECT_EQ((h.Call<domain::SshTunnelCloseResp>(kCallTunnelClose, close).second), not_found);
}

TEST_F(SshManagerTunnelTest, TargetsHostsAndCallersAreChecked) {
  Harness h(dir_.path());
  const std::string hidden = h.Create(Loopback("hidden", true)).ID;
  const std::string shown = h.Create(Loopback("shown")).ID;
  struct Case {
    Caller who;
    domain::SshTunnelOpenReq req;
    std::string want;
  };
  // The target has to have both parts: "6379" has no colon, ":6379" has nothing before it and
  // "db:" has nothing after it, and each gets its own text. The remaining rows have a valid target
  // and fail on the host or the role.
  const std::vector<Case> cases{
      {kAdmin,
       {.HostID = shown, .TargetAddr = "6379"},
       "targetAddr \"6379\" must be host:port: address 6379: missing port in address"},
      {kAdmin, {.HostID = shown, .TargetAddr = ":6379"}, "targetAddr \":6379\" has an empty host"},
      {kAdmin, {.HostID = shown, .TargetAddr = "db:"}, "targetAddr \"db:\" has an empty port"},
      {kAdmin, {.HostID = "nope", .TargetAddr = "127.0.0.1:1"}, "host \"nope\" not found"},
      {kAgent, {.HostID = hidden, .TargetAddr = "127.0.0.1:1"}, "host \"" + hidden + "\" not found"},
      {{"viewer", "v"},
       {.HostID = shown, .TargetAddr = "127.0.0.1:1"},
       "forbidden: requires agent or manager role, got \"viewer\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((h.Call<domain::SshTunnelOpenResp>(kCallTunnelOpen, c.req, c.who).second), c.want) << c.req.TargetAddr;
  }
  EXPECT_EQ(RefCountOf(h, shown), 0) << "a refused open stores nothing";

  // An administrator forwards through the hidden host; agents neither see
  // nor release that forward.
  const std::string target = SshdAddr();
  // Both forwards go to the same target through different hosts, so the lists below can be told
  // apart by host alone.
  ASSERT_EQ((h.Call<domain::SshTunnelOpenResp>(kCallTunnelOpen,
                                               domain::SshTunnelOpenReq{.HostID = hidden, .TargetAddr = target})
                 .second),
            "");
  ASSERT_EQ((h.Call<domain::SshTunnelOpenResp>(kCallTunnelOpen,
                                               domain::SshTunnelOpenReq{.HostID = shown, .TargetAddr = target}, kAgent)
                 .second),
            "");
  auto [agent_list, lerr] = h.Call<domain::SshTunnelListResp>(kCallTunnelList, domain::SshTunnelListReq{}, kAgent);
  ASSERT_EQ(lerr, "");
  ASSERT_EQ(agent_list.Items.size(), 1u);
  EXPECT_EQ(agent_list.Items[0].HostID, shown);
  EXPECT_EQ((h.Call<domain::SshTunnelListResp>(kCallTunnelList, domain::SshTunnelListReq{}).first.Items.size()), 2u);
  // The refusal speaks of the host and not of the tunnel, so an agent cannot learn from it that a
  // forward through the hidden host exists.
  EXPECT_EQ((h.Call<domain::SshTunnelCloseResp>(
                  kCallTunnelClose, domain::SshTunnelCloseReq{.HostID = hidden, .TargetAddr = target}, kAgent)
                 .second),
            "host \"" + hidden + "\" not found");
}

TEST_F(SshManagerTunnelTest, RemovingAHostOrStoppingEndsItsForwards) {
  // Kept outside the block so that the port can be tried again after the manager has stopped.
  std::string kept_addr;
  {
    Harness h(dir_.path());
    const std::string gone = h.Create(Loopback("gone")).ID;
    const std::string kept = h.Create(Loopback("kept")).ID;
    const std::string target = SshdAddr();
    auto [a, aerr] = h.Call<domain::SshTunnelOpenResp>(kCallTunnelOpen,
                                                       domain::SshTunnelOpenReq{.HostID = gone, .TargetAddr = target});
    ASSERT_EQ(aerr, "");
    // A second reference, held by the storage layer. Removing the host has to end the forward even
    // though neither holder has released it.
    ASSERT_TRUE(persist::ResolveTunnel(gone, target));
    zb::Result<std::string> b = persist::ResolveTunnel(kept, target);
    ASSERT_TRUE(b) << b.error().Text();
    // This forward is held by a storage resolution alone, with no caller's open behind it, and
    // must still survive the removal of the other host.
    kept_addr = *b;

    ASSERT_EQ(h.Do(kCallHostRemove, domain::SshHostRemoveReq{.ID = gone}), "");
    auto [list, lerr] = h.Call<domain::SshTunnelListResp>(kCallTunnelList, domain::SshTunnelListReq{});
    ASSERT_EQ(lerr, "");
    ASSERT_EQ(list.Items.size(), 1u);
    EXPECT_EQ(list.Items[0].HostID, kept);
    EXPECT_EQ(Greeting(a.LocalAddr), "") << "the removed host's port refuses connections";
    EXPECT_EQ(Greeting(kept_addr).rfind("SSH-2.0-", 0), 0u);
    // A removed host's forwards are gone; releasing one finds nothing.
    EXPECT_EQ((h.Call<domain::SshTunnelCloseResp>(kCallTunnelClose,
                                                  domain::SshTunnelCloseReq{.HostID = gone, .TargetAddr = target})
                   .second),
              "tunnel \"" + gone + "\" -> \"" + target + "\" not found");
  }
  // The stop closed the rest and the resolver refuses.
  EXPECT_EQ(Greeting(kept_addr), "");
  // ResolveTunnel can still be called with no manager running, and it then reports an error.
  EXPECT_FALSE(persist::ResolveTunnel("any", "127.0.0.1:1"));
}

}  // namespace
}  // namespace quillnest::sshmanager
