// The crawler in a real container beside the browser registry, its windows
// real headless chromium browsers, crawling a fixture site served on
// loopback (linked pages, a second port, a page with a password field).
#include "pkg/actor/crawl/crawl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/browserinstance/browserinstance.h"
#include "pkg/actor/browserinstance/operator/operator.h"
#include "pkg/actor/browsermanager/browsermanager.h"
#include "pkg/browser/chromium/chromium.h"
#include "pkg/netguard/testing/address_server.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::crawl {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace bi = browserinstance;
using Strings = std::vector<std::string>;

// Each instance an instance actor.
class BrowserInstances final : public browsermanager::InstanceMaker {
 public:
  // The configuration goes through unchanged, so the registry under test gets the real instance
  // actor and, through it, whatever window operator is registered at the time.
  std::shared_ptr<wa::Actor> NewInstance(const domain::BrowserInstanceConfig& cfg) override {
    return bi::NewActor(cfg);
  }
};

// Must equal the id Boot gives the crawler. The crawler's stored documents start with it, so the
// tests use it both to plant documents and to pick them out of the folder.
constexpr std::string_view kCrawlActorID = "0123456789abcdef0123456789abcde2";

// Turns a reply into T whichever way it arrives: as a T already, as JSON bytes, or as some other
// value that is first marshalled to JSON. JSON that does not decode fails the test, with the text
// shown, yet still returns what was decoded so far, so the caller goes on.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// Serves fixed pages over HTTP/1.0 on a loopback port until destroyed,
// each connection on a thread of its own: browsers open connections they
// send nothing on, which must not hold up the others.
class Site {
 public:
  using Pages = std::function<std::string(const std::string& path)>;
  // Listens before the constructor returns, so Base() is usable at once and a connection made
  // before the first accept waits in the backlog.
  explicit Site(Pages pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one. That lets two sites, and
    // tests running side by side, avoid each other's ports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    // The chosen port is known after the bind, so it is read back from the socket and turned from
    // network to host byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body rather than the initialiser list: the mutex and the two containers are
    // declared after the thread, and Accept uses them from its first connection on.
    thread_ = std::thread([this] { Accept(); });
  }
  // Shutting the listening socket down wakes the blocked accept, which fails and ends the accept
  // loop. Once that thread is joined no connection can be added, so the lists that follow are
  // final.
  ~Site() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      // Connections on which a browser sent nothing sit in read. The shutdown makes that read
      // return, so their threads can end and be joined.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      // The threads are moved out under the lock but joined after it is released. Each of them
      // takes the same mutex at its end, so joining with it held would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void Accept() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The descriptor is listed before its thread exists, so the erase at the end of Serve finds
      // it. Finished threads stay in the list until the destructor joins them.
      std::lock_guard lk(mu_);
      open_.insert(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Answers one request and closes the connection. A connection that ends before a full request
  // head is simply closed, unless what came already starts with a GET.
  void Serve(int c) {
    std::string req;
    char buf[4096];
    // A GET has no body, so the blank line after the headers ends the request. It may arrive split
    // over several reads, hence the search over all the bytes gathered so far.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    if (req.starts_with("GET ")) {
      // Cuts the path out of the request line: for "GET /a HTTP/1.1" the next space is at 6, so
      // two characters from position 4 give "/a".
      const std::string path = req.substr(4, req.find(' ', 4) - 4);
      // Runs on the connection's own thread, without the lock, so the callback must cope with
      // several calls at once. An empty body stands for an unknown path and is answered with a
      // 404.
      const std::string body = pages_(path);
      const std::string resp =
          fmt::format("HTTP/1.0 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.empty() ? "404 Not Found" : "200 OK", body.size(), body);
      (void)::write(c, resp.data(), resp.size());
    }
    // Erase and close happen under one lock. Otherwise the destructor could shut down a number
    // that was already closed and perhaps given to another socket.
    std::lock_guard lk(mu_);
    open_.erase(c);
    ::close(c);
  }

  Pages pages_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> open_;                // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

std::string Page(std::string_view title, std::string_view body) {
  return fmt::format("<html><head><title>{}</title></head><body>{}</body></html>", title, body);
}

// Each test gets a fresh store folder, two sites and a running application. Tests restart the
// application by resetting booted_ and calling Boot again; the sites, the folder and the operator
// live on across that.
class CrawlTest : public ::testing::Test {
 protected:
  CrawlTest()
      : other_([](const std::string&) { return Page("Other port", "<p>elsewhere</p>"); }),
        site_([this](const std::string& path) { return SitePage(path); }) {
    // Process id and test name keep parallel runs apart. The removal clears what an earlier
    // process with the same id may have left, since a stale index would shift the task numbers the
    // tests expect.
    dir_ = std::filesystem::temp_directory_path() / ("qn-crawl-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // Browser profiles go in a subfolder of the same directory, so they survive a restart of the
    // application and are removed along with the stores.
    op_ = std::make_shared<chromium::Operator>(
        chromium::Options{.data_dir = (dir_ / "browsers").string(), .binary = {}, .force_headless = true});
    // The registration lives outside the fixture, so the destructor has to take it back before the
    // next test.
    bi::SetWindowOperator(op_);
    Boot();
  }
  // The application stops first, while its actors can still reach the operator to deal with their
  // windows. The operator is then unregistered and released, and last the folder goes.
  ~CrawlTest() override {
    booted_.reset();
    bi::SetWindowOperator(nullptr);
    op_.reset();
    // A browser process that is still exiting may write into its profile
    // while the folder goes; what it leaves behind is only a temporary
    // folder, not the test's failure.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The fixture's link graph, called from the site's connection threads. A path it does not know
  // gives an empty page, which the site turns into a 404.
  std::string SitePage(const std::string& path) {
    const std::string b = site_base_;
    if (path == "/") {
      // Holds one link of each kind a crawl has to sort out: two plain ones, one to another port,
      // a repeat, and two whose schemes are not http.
      return Page("Home", fmt::format("<h1>Welcome</h1><a href=\"/a\">A</a> <a href=\"/b\">B</a> "
                                      "<a href=\"{}/x\">other port</a> <a href=\"/a\">A again</a> "
                                      "<a href=\"mailto:me@example.test\">mail</a> "
                                      "<a href=\"file:///etc/passwd\">file</a>",
                                      other_.Base()));
    }
    if (path == "/a") return Page("A", "<h1>Alpha</h1><a href=\"/c\">C</a> <a href=\"/\">home</a>");
    if (path == "/b") return Page("Please log in later", "<a href=\"/c\">C</a>");
    if (path == "/c") return Page("C", "<p>leaf</p>");
    if (path == "/local")
      return Page("Local", fmt::format("<a href=\"{}\">hidden</a> <a href=\"/c\">C</a>", LocalLink()));
    // The members link comes first, so the crawl meets the password field while the other address
    // is still waiting in its frontier.
    if (path == "/gate") return Page("Gate", "<a href=\"/members\">members</a> <a href=\"/after\">after</a>");
    if (path == "/members") {
      return Page("Members", "<form><input type=\"text\" name=\"u\"><input type=\"password\" name=\"p\"></form>");
    }
    if (path == "/after") return Page("After", "<h1>Past the wall</h1>");
    if (path == "/many") {
      std::string links;
      // With the page itself that makes 61 addresses, more than the page limit of 56 set by the
      // paging test, so it is the limit that ends that crawl.
      for (int i = 0; i < 60; ++i) links += fmt::format("<a href=\"/p{}\">p{}</a> ", i, i);
      return Page("Many", links);
    }
    // The title is the path without its slash, "/p54" giving "p54", which lets a test tell from a
    // title how far the crawl came.
    if (path.starts_with("/p")) return Page(path.substr(1), "<p>page</p>");
    return "";
  }

  // Starts the application over whatever the store folder holds. The previous one must be reset
  // first: the new one is built before the assignment would destroy the old, and both would run
  // over the same folder.
  void Boot() {
    browsermanager::Options bm;
    // Registry and crawler share the data folder and keep apart by their prefixes.
    bm.store.DataDir = dir_.string();
    bm.store.Prefix = std::string(browsermanager::kStorePrefix);
    bm.instances = std::make_shared<BrowserInstances>();
    Options options;
    options.store.DataDir = dir_.string();
    options.store.Prefix = std::string(kStorePrefix);
    // Copied here, so a change to allowed_ takes effect with the next Boot and not in a running
    // crawler.
    options.allowed_addresses = allowed_;
    // Both option sets are captured by value all the way down to the factories, so no factory
    // refers to a local of Boot.
    auto root = wendrel::app::WithRootActor([bm, options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [bm, options](const wa::ContextPtr& ctx) -> zb::Status {
        // Fixed ids, as the program's topology keeps them across restarts.
        auto m = ctx->Spawn(wa::Props([bm] {
                              return std::make_shared<browsermanager::Actor>(bm);
                            }).WithID(*wendrel::id::Parse("0123456789abcdef0123456789abcde1")),
                            "browsermanager");
        // A child that cannot be spawned fails the root's own start, with the child's error.
        if (!m) return zb::Fail(m.error());
        auto c = ctx->Spawn(wa::Props([options] {
                              return std::make_shared<Actor>(options);
                            }).WithID(*wendrel::id::Parse("0123456789abcdef0123456789abcde2")),
                            "crawl");
        if (!c) return zb::Fail(c.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    // References belong to one run of the application, so they are looked up again after each
    // restart.
    crawl_ = booted_->app->LookupService(kServiceName);
    registry_ = booted_->app->LookupService(browsermanager::kServiceName);
    ASSERT_TRUE(crawl_ && registry_);
  }

  // The reply, or the error text ("" on success).
  template <class T>
  std::pair<T, std::string> Call(const wa::RefPtr& to, std::string_view call_id, const zs::Any& payload,
                                 std::string_view role = "admin") {
    // The role travels as a message header, which is how a test speaks as an agent or a viewer;
    // the default is an administrator.
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), "tester"}}};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, to, call_id, payload, headers)->Final(wendrel::concurrency::Background());
    // The handler prefix is taken off so that tests can compare with the service's own wording.
    // The value half of the pair is then a default T.
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::pair<std::string, std::string> Start(domain::BrowserCrawlStartReq req, std::string_view role = "admin") {
    auto [resp, err] = Call<domain::BrowserCrawlStartResp>(crawl_, kCallStart, req, role);
    return {resp.TaskID, err};
  }
  // Sets nothing but the seeds, leaving the remaining fields for the crawler's defaults or for the
  // test to fill in.
  domain::BrowserCrawlStartReq Seeds(Strings seeds) {
    domain::BrowserCrawlStartReq r;
    r.Config.emplace();
    r.Config->Seeds = std::move(seeds);
    return r;
  }
  // An error is reported but does not end the test; the caller then gets a default Task.
  Task Get(const std::string& id) {
    GetReq req;
    req.ID = id;
    auto [t, err] = Call<Task>(crawl_, kCallGet, req);
    EXPECT_EQ(err, "");
    return t;
  }
  // Asks again until the state matches or a minute has passed, long enough for real browsers to
  // start. The last task read is returned either way, and the failure message carries its state
  // and error.
  Task AwaitState(const std::string& id, std::string_view state) {
    Task t;
    EXPECT_TRUE(wt::Eventually(
        [&] {
          t = Get(id);
          return t.State == state;
        },
        std::chrono::seconds(60)))
        << id << " is " << t.State << " (" << t.Error << "), not " << state;
    return t;
  }
  std::vector<domain::BrowserInstance> Instances() {
    return Call<domain::BrowserManagerListResp>(registry_, browsermanager::kCallList, zs::Any()).first.Items;
  }

  std::filesystem::path dir_;
  // The local addresses a crawl that is not an administrator's may load:
  // the fixture site's.
  std::vector<std::string> allowed_{"127.0.0.1"};
  // Where the page "/local" links to. The site's threads read it while a
  // test sets it.
  std::string LocalLink() {
    // Returns a copy made under the lock, so the string a site thread formats cannot change
    // beneath it.
    std::lock_guard lk(local_link_mu_);
    return local_link_;
  }
  void SetLocalLink(std::string link) {
    std::lock_guard lk(local_link_mu_);
    local_link_ = std::move(link);
  }
  // Declaration order matters from here on: members are destroyed in reverse, so site_ joins its
  // threads before other_, the link and its mutex go, all of which SitePage reads.
  std::mutex local_link_mu_;
  std::string local_link_;  // guarded by local_link_mu_
  Site other_;
  std::string site_base_;
  Site site_;
  std::shared_ptr<chromium::Operator> op_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr crawl_;
  wa::RefPtr registry_;
};

// Ids count up from crawl-0 in a fresh store, and the count is stored: after a restart the next
// one is crawl-2, not crawl-0 again.
TEST_F(CrawlTest, StartAppliesDefaultsAndNumbersGoOnAfterARestart) {
  auto [first, e1] = Start(Seeds({site_.Base() + "/c"}));
  ASSERT_EQ(e1, "");
  EXPECT_EQ(first, "crawl-0");
  Task t = Get(first);
  EXPECT_EQ(t.Cfg.MaxPages, 100);
  EXPECT_EQ(t.Cfg.Mode, "hidden_window");
  EXPECT_EQ(t.Cfg.RateLimit, 0);
  auto [second, e2] = Start(Seeds({site_.Base() + "/c"}));
  ASSERT_EQ(e2, "");
  EXPECT_EQ(second, "crawl-1");
  // Both crawls finish before the restart, so the state and the single result checked afterwards
  // come from the store and not from a resumed crawl.
  AwaitState(first, "done");
  AwaitState(second, "done");

  booted_.reset();
  Boot();
  EXPECT_EQ(Get(first).State, "done");
  EXPECT_EQ(Get(first).Results.size(), 1u);
  EXPECT_EQ(Start(Seeds({site_.Base() + "/c"})).first, "crawl-2");
}

// The index or a task's document cannot be read: the service stays up
// failed, its calls (a change included) answer the cause naming that file,
// and neither the change nor the stop writes over any document.
TEST_F(CrawlTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  // The fixture has already booted. The application goes down first so that documents can be
  // planted with nothing running over them.
  booted_.reset();
  const std::filesystem::path folder = dir_ / kStorePrefix;
  const std::string index = (folder / (std::string(kCrawlActorID) + ".json")).string();
  const std::string task = (folder / (std::string(kCrawlActorID) + "-crawl-0.json")).string();
  // One round over a planted document: boot, try a change and a read, stop. The stop is part of
  // the round, so anything it wrote would be there when the files are compared afterwards.
  auto expect_failed = [&](const std::string& cause) {
    Boot();
    persist::document::testing::ExpectCause(Start(Seeds({site_.Base() + "/c"})).second, cause, "start");
    persist::document::testing::ExpectCause(Call<zs::Any>(crawl_, kCallList, zs::Any()).second, cause, "list");
    booted_.reset();
  };
  persist::document::testing::ForEachUnreadable(kServiceName, index, expect_failed);
  // A readable index that names one task, so the failures that follow come from that task's
  // document alone.
  const std::string naming_the_task = R"({"task_ids":["crawl-0"],"next_id":1})";
  persist::testing::WriteFile(index, naming_the_task);
  persist::document::testing::ForEachUnreadable(kServiceName, task, expect_failed);
  EXPECT_EQ(persist::testing::ReadFile(index), naming_the_task);
  // The index names a task whose file is gone: the cause names that file,
  // not a bare "does not exist", and the index keeps its bytes.
  std::filesystem::remove(task);
  const std::string missing = persist::document::testing::CauseStart(kServiceName, task) + "the index " + index;
  expect_failed(missing);
  EXPECT_EQ(persist::testing::ReadFile(index), naming_the_task);
  EXPECT_FALSE(std::filesystem::exists(task));
}

TEST_F(CrawlTest, CallsRefuseBadInputAndStrangersWithTheirTexts) {
  // Submit takes the configuration as it is and refuses a missing page limit, where start would
  // fill in 100.
  SubmitReq submit;
  submit.Cfg.Seeds = {site_.Base() + "/"};
  EXPECT_EQ((Call<SubmitResp>(crawl_, kCallSubmit, submit).second), "crawl: max_pages must be > 0");

  domain::BrowserCrawlStartReq card;
  card.Card = "---\ntype: note\n---\nhello\n";
  EXPECT_EQ(Start(card).second, R"(crawl.start: crawl: card type is "note", expected crawl)");
  EXPECT_EQ(Start(Seeds({"file:///etc/passwd"})).second, R"(crawl: seed "file:///etc/passwd" must be an http(s) URL)");

  // Agents start their crawls as tools; viewers may not.
  auto [id, err] = Start(Seeds({site_.Base() + "/c"}), "agent");
  ASSERT_EQ(err, "");
  EXPECT_EQ(Start(Seeds({site_.Base() + "/c"}), "viewer").second,
            R"(forbidden: requires agent or manager role, got "viewer")");
  // Waits for the end of the crawl, so that the cancel below meets a terminal state. The agent's
  // role is enough for that call, and it is the state that refuses it.
  AwaitState(id, "done");

  CancelReq cancel;
  cancel.ID = id;
  EXPECT_EQ((Call<Task>(crawl_, kCallCancel, cancel, "agent").second),
            R"(crawl: cannot transition from terminal state "done")");
  // The task is finished as well, but the answer is about the role: that is checked before the
  // task's state matters.
  LoginDoneReq done;
  done.ID = id;
  EXPECT_EQ((Call<Task>(crawl_, kCallLoginDone, done, "agent").second),
            R"(forbidden: requires developer role or higher, got "agent")");
  GetReq missing;
  missing.ID = "crawl-9";
  EXPECT_EQ((Call<Task>(crawl_, kCallGet, missing).second), R"(crawl.get: task "crawl-9" not found)");
}

// A crawl that is not an administrator's loads no page on a local address:
// its seeds are refused when it is asked for, a link there is dropped
// unvisited, and a page a redirect took there is dropped unread.
TEST_F(CrawlTest, OnlyAnAdministratorsCrawlLoadsLocalAddresses) {
  netguard::testing::AddressServer hidden("127.0.0.2", Page("Hidden", "<h1>secret</h1>"));
  ASSERT_TRUE(hidden.Listening());
  netguard::testing::AddressServer bounce("127.0.0.1", "", hidden.URL() + "/");
  ASSERT_TRUE(bounce.Listening());
  SetLocalLink(hidden.URL() + "/");
  // The crawler copied the allowed addresses at Boot, so emptying the list needs a restart.
  booted_.reset();
  allowed_.clear();
  Boot();
  const std::string seed = site_.Base() + "/c";
  for (std::string_view role : {"agent", "developer", "plugin", "system"}) {
    EXPECT_EQ(Start(Seeds({seed}), role).second,
              "crawl.start: seed \"" + seed + "\": refused to reach local address 127.0.0.1")
        << role;
  }
  // The same seed and the same empty list, now asked for by an administrator: the crawl runs.
  auto [own, own_err] = Start(Seeds({seed}));
  ASSERT_EQ(own_err, "");
  EXPECT_EQ(AwaitState(own, "done").Results.size(), 1u);

  booted_.reset();
  allowed_ = {"127.0.0.1"};
  Boot();
  auto [linked, linked_err] = Start(Seeds({site_.Base() + "/local"}), "agent");
  ASSERT_EQ(linked_err, "");
  Task t = AwaitState(linked, "done");
  ASSERT_TRUE(t.CrawledURLs);
  EXPECT_EQ(*t.CrawledURLs, (Strings{site_.Base() + "/local", seed}));
  // No request arrived, so the link was dropped before a browser loaded it. Checking the crawled
  // addresses alone would not show that.
  EXPECT_EQ(hidden.Requests(), 0);
  auto [bounced, bounced_err] = Start(Seeds({bounce.URL() + "/"}), "agent");
  ASSERT_EQ(bounced_err, "");
  t = AwaitState(bounced, "done");
  // The list is optional, and both an absent and an empty one mean that nothing was recorded. The
  // seed itself was acceptable; the address it ended on was not.
  EXPECT_FALSE(t.CrawledURLs && !t.CrawledURLs->empty());
  EXPECT_TRUE(t.Results.empty());
}

TEST_F(CrawlTest, ARunningTaskIsNoHandoffAndACancelEndsItsPause) {
  domain::BrowserCrawlStartReq req = Seeds({site_.Base() + "/c", site_.Base() + "/a"});
  // Two seeds with an hour between visits hold the task in the running state after its first page,
  // for as long as the test needs.
  req.Config->RateLimit = "1h";
  auto [id, err] = Start(req);
  ASSERT_EQ(err, "");
  // The list of crawled addresses appears with the first visit, so from here on the engine has its
  // pause ahead of it.
  EXPECT_TRUE(wt::Eventually([&] { return Get(id).CrawledURLs.has_value(); }));
  domain::BrowserCrawlHandoffReq handoff;
  handoff.TaskID = id;
  EXPECT_EQ((Call<domain::BrowserCrawlHandoffResp>(crawl_, kCallHandoff, handoff).second),
            R"(crawl.handoff: task "crawl-0" is not awaiting_login (state=running))");
  CancelReq cancel;
  cancel.ID = id;
  ASSERT_EQ((Call<Task>(crawl_, kCallCancel, cancel).second), "");
  // The engine leaves its pause at once and takes its window with it.
  EXPECT_TRUE(wt::Eventually([&] { return Instances().empty(); }));
  Task t = Get(id);
  EXPECT_EQ(t.State, "cancelled");
  // Still the first seed alone: the cancel ended the pause without letting the second visit
  // happen.
  EXPECT_EQ(t.CrawledURLs->size(), 1u);
}

TEST_F(CrawlTest, SameDomainVisitsSeedsThenLinksInPageOrderAndStaysOnItsPort) {
  // Expected order: both seeds, then the home page's links /a and /b. The links back to /c and /
  // are already visited, and /x is on the same host but another port, so it counts as another
  // domain.
  domain::BrowserCrawlStartReq req = Seeds({site_.Base() + "/", site_.Base() + "/c"});
  req.Config->SameDomain = true;
  auto [id, err] = Start(req);
  ASSERT_EQ(err, "");
  Task t = AwaitState(id, "done");
  const std::string b = site_.Base();
  ASSERT_TRUE(t.CrawledURLs);
  // The title "Please log in later" is no login wall.
  EXPECT_EQ(*t.CrawledURLs, (Strings{b + "/", b + "/c", b + "/a", b + "/b"}));
  ASSERT_EQ(t.Results.size(), 4u);
  EXPECT_EQ(t.Results[0].Title, "Home");
  EXPECT_EQ(t.Results[2].Title, "A");
  EXPECT_EQ(t.Results[3].Title, "Please log in later");
  // The results as the page reads them carry each page's text preview: its
  // first heading, or nothing for a page without one.
  domain::BrowserCrawlResultsReq page;
  page.TaskID = id;
  auto [read, read_err] = Call<domain::BrowserCrawlResultsResp>(crawl_, kCallResults, page);
  ASSERT_EQ(read_err, "");
  Strings previews;
  for (const auto& r : read.Results) previews.push_back(r.Text);
  EXPECT_EQ(previews, (Strings{"Welcome", "", "Alpha", ""}));
  // The hidden window goes with the finished crawl.
  EXPECT_TRUE(wt::Eventually([&] { return Instances().empty(); }));
}

TEST_F(CrawlTest, ResultsArePagedAndDoneOnlyForAFinishedTaskReadToTheEnd) {
  domain::BrowserCrawlStartReq req = Seeds({site_.Base() + "/many"});
  // The seed and 55 of its links, p0 to p54, make 56 results. Read in pages of 50 that is one full
  // page and one of six.
  req.Config->MaxPages = 56;
  auto [id, err] = Start(req);
  ASSERT_EQ(err, "");
  AwaitState(id, "done");
  domain::BrowserCrawlResultsReq page;
  page.TaskID = id;
  auto [first, e1] = Call<domain::BrowserCrawlResultsResp>(crawl_, kCallResults, page);
  ASSERT_EQ(e1, "");
  EXPECT_EQ(first.Results.size(), 50u);
  EXPECT_EQ(first.NextCursor, 50);
  EXPECT_FALSE(first.Done);
  // The cursor is the index of the next result, so the reply's value goes straight into the next
  // request; at the end it equals the number of results.
  page.Cursor = first.NextCursor;
  auto [rest, e2] = Call<domain::BrowserCrawlResultsResp>(crawl_, kCallResults, page);
  ASSERT_EQ(e2, "");
  EXPECT_EQ(rest.Results.size(), 6u);
  EXPECT_EQ(rest.NextCursor, 56);
  EXPECT_TRUE(rest.Done);
  EXPECT_EQ(rest.Results.back().Title, "p54");
  // A negative cursor reads from the start, and an explicit limit replaces the default of 50.
  page.Cursor = -4;
  page.Limit = 2;
  auto [head, e3] = Call<domain::BrowserCrawlResultsResp>(crawl_, kCallResults, page);
  EXPECT_EQ(head.Results.size(), 2u);
  EXPECT_EQ(head.Results[0].Title, "Many");

  // The stored results read back whole after a restart.
  booted_.reset();
  Boot();
  EXPECT_EQ(Get(id).Results.size(), 56u);
}

// Follows one task through the wall: hidden crawl, restart while waiting, window shown to the
// user, resumed crawl, finished task.
TEST_F(CrawlTest, APasswordFieldHandsTheCrawlToTheUserAndLoginDoneResumesIt) {
  auto [id, err] = Start(Seeds({site_.Base() + "/gate"}));
  ASSERT_EQ(err, "");
  Task t = AwaitState(id, "awaiting_login");
  EXPECT_EQ(t.LoginWallURL, site_.Base() + "/members");
  // The wall's address left the frontier for good, across a restart too.
  booted_.reset();
  Boot();
  t = Get(id);
  EXPECT_EQ(t.State, "awaiting_login");
  EXPECT_EQ(t.Frontier, (Strings{site_.Base() + "/after"}));
  EXPECT_EQ(t.CrawledURLs, (Strings{site_.Base() + "/gate"}));
  // The hidden instance is closed and kept, with its profile.
  std::vector<domain::BrowserInstance> listed = Instances();
  ASSERT_EQ(listed.size(), 1u);
  // The instance carries the task's id, which is how the handoff and the clean-up find it again.
  EXPECT_EQ(listed[0].Config.ID, id);
  EXPECT_FALSE(listed[0].Config.Open);

  domain::BrowserCrawlHandoffReq handoff;
  handoff.TaskID = id;
  auto [shown, e1] = Call<domain::BrowserCrawlHandoffResp>(crawl_, kCallHandoff, handoff);
  ASSERT_EQ(e1, "");
  EXPECT_TRUE(shown.Accepted);
  EXPECT_EQ(shown.InstanceID, id);
  EXPECT_EQ(shown.URL, site_.Base() + "/members");
  // The registry mirrors what the instance reports, and the report of the
  // earlier close may still be on its way: the shown window wins in the end.
  EXPECT_TRUE(wt::Eventually([&] {
    listed = Instances();
    return listed.size() == 1u && listed[0].Config.Open && !listed[0].Config.Hidden;
  }));

  LoginDoneReq done;
  // Resuming goes on with the frontier, which holds /after alone. The members page is not loaded
  // again, so the password field cannot stop the crawl a second time.
  done.ID = id;
  ASSERT_EQ((Call<Task>(crawl_, kCallLoginDone, done).second), "");
  t = AwaitState(id, "done");
  EXPECT_EQ(t.CrawledURLs->back(), site_.Base() + "/after");
  EXPECT_EQ(t.Results.back().Title, "After");
  EXPECT_TRUE(wt::Eventually([&] { return Instances().empty(); }));

  EXPECT_EQ((Call<domain::BrowserCrawlHandoffResp>(crawl_, kCallHandoff, handoff).second),
            fmt::format(R"(crawl.handoff: task "{}" is not awaiting_login (state=done))", id));
}

// The crawler's documents in the store, by name, with their bytes.
std::map<std::string, std::string> StoredDocs(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The folder also holds browser profiles and the registry's documents. The registry's id
    // differs from the crawler's in its last digit, so the prefix tells them apart.
    if (!e.is_regular_file() || !name.starts_with(kCrawlActorID)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The documents the crawler wrote before its visits were journalled: the
// task ids in the index and the task with its lists in a document of its
// own, its results in documents of 100, or every task inside the index.
struct OlderIndex {
  std::vector<Task> Tasks;
  std::vector<std::string> IDs;
  std::int64_t NextID = 0;
};
// The JSON keys tie these records to the stored form: task_ids and next_id are the same keys as in
// the index the unreadable-document test writes by hand.
ZARVO_RECORD(OlderIndex, "crawltest", ZARVO_FIELD(Tasks, "Tasks", R"(json:"tasks,omitempty")"),
             ZARVO_FIELD(IDs, "IDs", R"(json:"task_ids,omitempty")"),
             ZARVO_FIELD(NextID, "NextID", R"(json:"next_id")"));
struct OlderChunk {
  std::vector<domain::BrowserCrawlPageResult> Results;
};
ZARVO_RECORD(OlderChunk, "crawltest", ZARVO_FIELD(Results, "Results", R"(json:"results")"));

// Builds a task that waits at a login wall, so that no visit of the crawler's own mixes with the
// updates a test sends. Frontier and FrontierDepth run in parallel: q1 is at depth 1, q2 at depth
// 2.
Task OlderTask(std::size_t results) {
  Config cfg;
  cfg.Seeds = {"http://h.test/"};
  cfg.MaxPages = 10000;
  Task t = NewTask("crawl-0", cfg);
  t.State = std::string(kStateAwaitingLogin);
  t.Frontier.clear();
  t.CrawledURLs.emplace();
  for (std::size_t i = 0; i < results; ++i) {
    t.CrawledURLs->push_back(fmt::format("http://h.test/{}", i));
    domain::BrowserCrawlPageResult r;
    r.URL = t.CrawledURLs->back();
    r.Title = fmt::format("Page {}", i);
    t.Results.push_back(std::move(r));
  }
  t.Frontier = {"http://h.test/q1", "http://h.test/q2"};
  t.FrontierDepth = {1, 2};
  return t;
}

TEST_F(CrawlTest, OlderStoresReadWholeAndAVisitWritesOnlyItsJournalChunk) {
  for (const bool inside_index : {false, true}) {
    SCOPED_TRACE(inside_index ? "every task inside the index" : "a document per task");
    booted_.reset();
    // The second round needs a store with nothing of the first in it, and the application is
    // stopped before its folder goes.
    std::filesystem::remove_all(dir_ / kStorePrefix);
    const Task older = OlderTask(250);
    {
      auto store = persist::New(
          persist::PersistConfig{.Backend = "fs", .DataDir = dir_.string(), .Prefix = std::string(kStorePrefix)});
      ASSERT_TRUE(store);
      OlderIndex index;
      index.NextID = 1;
      if (inside_index) {
        index.Tasks = {older};
      } else {
        index.IDs = {"crawl-0"};
        // In this form the results live apart from the task, so the task's document is saved
        // without them.
        Task head = older;
        head.Results.clear();
        ASSERT_TRUE((*store)->Save(std::string(kCrawlActorID) + "-crawl-0", head));
        // For 250 results k runs over 0, 1 and 2, giving documents of 100, 100 and 50. The min
        // keeps the last range from running past the end.
        for (std::size_t k = 0; k * 100 < older.Results.size(); ++k) {
          OlderChunk c;
          c.Results.assign(
              older.Results.begin() + static_cast<std::ptrdiff_t>(k * 100),
              older.Results.begin() + static_cast<std::ptrdiff_t>(std::min(older.Results.size(), k * 100 + 100)));
          ASSERT_TRUE((*store)->Save(fmt::format("{}-crawl-0-results-{}", kCrawlActorID, k), c));
        }
      }
      ASSERT_TRUE((*store)->Save(std::string(kCrawlActorID), index));
    }
    Boot();
    Task t = Get("crawl-0");
    EXPECT_EQ(t.Results.size(), 250u);
    EXPECT_EQ(t.Results.back().Title, "Page 249");
    EXPECT_EQ(t.CrawledURLs, older.CrawledURLs);
    EXPECT_EQ(t.Frontier, older.Frontier);
    EXPECT_EQ(t.FrontierDepth, older.FrontierDepth);

    // Each visit changes one journal document, of a size that does not
    // grow with what the task holds (past the end of a chunk too).
    UpdateReq visit;
    visit.ID = "crawl-0";
    for (int i = 0; i < 20; ++i) {
      const auto before = StoredDocs(dir_);
      // The visits form a chain: the first takes q1 and finds new1, the next takes new1 and finds
      // new2, up to new19, which finds new20.
      visit.CrawledURL = i == 0 ? "http://h.test/q1" : fmt::format("http://h.test/new{}", i);
      // The last two are found again on each visit and must stay in the frontier once. No limit to
      // one domain is set, so the address on the other host is kept.
      visit.Discovered = {fmt::format("/new{}", i + 1), "/q2", "http://other.test/x"};
      ASSERT_EQ((Call<Task>(crawl_, kCallUpdate, visit).second), "");
      const auto after = StoredDocs(dir_);
      std::vector<std::string> changed;
      for (const auto& [name, bytes] : after) {
        auto it = before.find(name);
        // A document counts as changed if it is new or its bytes differ, so a visit that also
        // rewrote the index or the task's document would show up here.
        if (it == before.end() || it->second != bytes) changed.push_back(name);
      }
      ASSERT_EQ(changed.size(), 1u) << ::testing::PrintToString(changed);
      EXPECT_NE(changed[0].find("-pages-"), std::string::npos) << changed[0];
      EXPECT_LT(after.at(changed[0]).size(), 4000u);
    }
    const Task live = Get("crawl-0");
    EXPECT_EQ(live.Frontier, (Strings{"http://h.test/q2", "http://other.test/x", "http://h.test/new20"}));
    // A link lies one deeper than the page it was found on. From q1 at depth 1 come new1 and x at
    // 2, new2 at 3, and so new20 at 21; q2 keeps the depth it was stored with.
    EXPECT_EQ(live.FrontierDepth, (std::vector<std::int32_t>{2, 2, 21}));
    // The 250 addresses of the older store and the 20 visits.
    EXPECT_EQ(live.CrawledURLs->size(), 270u);

    // A restart replays the journal over the head: the same task.
    booted_.reset();
    Boot();
    t = Get("crawl-0");
    EXPECT_EQ(t.State, "awaiting_login");
    EXPECT_EQ(t.CrawledURLs, live.CrawledURLs);
    EXPECT_EQ(t.Frontier, live.Frontier);
    EXPECT_EQ(t.FrontierDepth, live.FrontierDepth);
    // The updates carried addresses but no page results, so the number of results is that of the
    // older store.
    EXPECT_EQ(t.Results.size(), 250u);
    EXPECT_EQ(t.ResultCursor, live.ResultCursor);
    // The older index said the next id is 1, and that count outlives both the new way of storing
    // and the restart.
    EXPECT_EQ(Start(Seeds({site_.Base() + "/c"})).first, "crawl-1");
  }
}

// The seed is itself the page with the password field, so the crawl stops at its first page and
// keeps its instance for the user.
TEST_F(CrawlTest, CancelAtALoginWallRemovesTheKeptInstance) {
  auto [id, err] = Start(Seeds({site_.Base() + "/members"}));
  ASSERT_EQ(err, "");
  AwaitState(id, "awaiting_login");
  ASSERT_EQ(Instances().size(), 1u);
  CancelReq cancel;
  cancel.ID = id;
  cancel.Reason = "not today";
  auto [t, e] = Call<Task>(crawl_, kCallCancel, cancel, "agent");
  ASSERT_EQ(e, "");
  EXPECT_EQ(t.State, "cancelled");
  EXPECT_EQ(t.Error, "not today");
  // Asked once, without waiting: by the time the cancel answers, the instance is already gone from
  // the registry.
  EXPECT_TRUE(Instances().empty());
}

TEST_F(CrawlTest, WithoutAWindowOperatorTheTaskFailsWithThatCode) {
  // Taken away after Boot and before the start. The start is still accepted, and the lack of an
  // operator shows later, as the error of the failed task.
  bi::SetWindowOperator(nullptr);
  auto [id, err] = Start(Seeds({site_.Base() + "/c"}));
  ASSERT_EQ(err, "");
  Task t = AwaitState(id, "failed");
  EXPECT_EQ(t.Error, "operator_not_bound");
  domain::BrowserCrawlHandoffReq handoff;
  handoff.TaskID = id;
  EXPECT_EQ((Call<domain::BrowserCrawlHandoffResp>(crawl_, kCallHandoff, handoff).second),
            fmt::format(R"(crawl.handoff: task "{}" is not awaiting_login (state=failed))", id));
}

}  // namespace
}  // namespace quillnest::crawl
