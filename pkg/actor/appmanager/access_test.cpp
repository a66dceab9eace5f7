// The door to an app's callables in the running registry: view sessions,
// route tokens, the authorisation and routing of invocations (script
// children for real, the plug-in host as a stand-in that records what it
// was asked), app events and the audit query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/appmanager_pluginemit.h"
#include "pkg/domain/gen/appmanager_session.h"
#include "wendrel/actor/emitter.h"

namespace quillnest::appmanager::access_test {
namespace {

using namespace harness;

// The two functions match the callables that Demo declares. `echo` takes an argument, which lets a
// test make it fail with a payload that is not JSON.
constexpr std::string_view kDemoMain = R"(export fun ping(): string { return "pong" }
export fun echo(x: string): string { return x }
)";

// Builds a complete script app whose name and namespace derive from `id`, so that two apps with
// different ids can be registered side by side.
domain::AppManagerRegisterReq Demo(std::string id) {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = id;
  r.Manifest.Name = id;
  r.Manifest.Namespace = "ns." + id;
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "zarvo";
  r.Manifest.ProtocolVersion = 1;
  for (const char* c : {"ping", "echo"}) {
    domain::AppCallableDescriptor d;
    d.ID = c;
    r.Manifest.Callables.push_back(d);
  }
  r.Manifest.Callables[0].TimeoutMs = 120000;
  // The loop's `id` hides the parameter of the same name. The command entrypoint is there so that
  // a test can ask for a session on something that exists but is not a view.
  for (auto [kind, id] : {std::pair{"view", "main"}, std::pair{"command", "run"}}) {
    domain::AppEntrypoint e;
    e.Kind = kind;
    e.ID = id;
    e.Title = id;
    r.Manifest.Entrypoints.push_back(e);
  }
  domain::AppEventDescriptor tick;
  tick.ID = "tick";
  r.Manifest.Events.push_back(tick);
  // The entry module must be one of the keys of Modules, here "main".
  r.EntryModule = "main";
  r.Modules = {{"main", std::string(kDemoMain)}};
  return r;
}

domain::AppSessionCreateReq SessionReq(std::string app, std::string view, std::string origin = {}) {
  domain::AppSessionCreateReq r;
  r.AppID = std::move(app);
  r.ViewID = std::move(view);
  r.Origin = std::move(origin);
  return r;
}

domain::AppRouteTokenReq RouteReq(std::string source, std::string target, std::string callable) {
  domain::AppRouteTokenReq r;
  r.SourceAppID = std::move(source);
  r.TargetAppID = std::move(target);
  r.Callable = std::move(callable);
  return r;
}

// `agent` is merely what the request claims. The caller's real identity travels in the headers
// that Fixture::Call sets, and the tests make the two differ on purpose.
domain::AppManagerCastReq CastReq(std::string app, std::string event, std::string token, std::string agent = {}) {
  domain::AppManagerCastReq r;
  r.ID = std::move(app);
  r.Event = std::move(event);
  r.Payload = zs::Bytes("{}");
  r.AgentID = std::move(agent);
  r.SessionToken = std::move(token);
  return r;
}

domain::AppManagerEmitReq EmitReq(std::string app, std::string event, std::string token) {
  domain::AppManagerEmitReq r;
  r.ID = std::move(app);
  r.Event = std::move(event);
  r.SessionToken = std::move(token);
  return r;
}

domain::AppManagerPluginEmitReq PluginEmitReq(std::string plugin, std::string event) {
  domain::AppManagerPluginEmitReq r;
  r.PluginID = std::move(plugin);
  r.Event = std::move(event);
  return r;
}

// The limit is passed on as given, even when negative or too large, because the registry's own
// handling of it is under test.
domain::AppManagerAuditReq AuditReq(std::string app, int limit) {
  domain::AppManagerAuditReq r;
  r.AppID = std::move(app);
  r.Limit = limit;
  return r;
}

lifecycle::ScriptAppFactory RealScriptApps(const persist::testing::TempDir& dir) {
  // The path is copied into the closure, so the factory does not hold on to the `dir` reference
  // when the registry calls it later.
  const std::string root = dir / "zarvoapp";
  return [root](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
    zarvoapp::Options o;
    o.opened = persist::NewFSPersist(root);
    // The braces fill AppSpec by position, so the order here has to follow the order of its
    // fields.
    zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                           app.Assets,   app.SchemaDescriptors, app.Capabilities};
    return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(o));
  };
}

// The plug-in host as the registry's invocations meet it: it records the
// requests and answers as each test sets.
class InvokeHost final : public wa::Host {
 public:
  // What the test and the host share. The handlers run on the runtime's threads while the test
  // reads, hence the mutex. The fixture, the host and the handlers each hold a shared_ptr, so the
  // book outlives whichever of them goes first.
  struct Book {
    std::mutex mu;
    std::vector<domain::PluginInvokeReq> invokes;  // guarded by mu
    std::vector<std::string> events;               // guarded by mu
    bool silent = false;                           // set before the host starts
    wa::ContextPtr ctx;                            // the host's own, guarded by mu: calls through it come from the host
  };
  InvokeHost(std::shared_ptr<Book> book, std::function<zb::Status(const wa::ContextPtr&)> then)
      : book_(std::move(book)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  // Registers the handlers, exposes the domain, stores the context and calls `then_` last, so that
  // whatever `then_` starts finds a host that can already answer. The first failure ends the start
  // and is returned.
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The handlers capture this copy and not `this`, so they do not depend on the host object
    // still being there.
    auto book = book_;
    // A silent host answers no value at all.
    zb::Status registered =
        book->silent ? ctx->Register("pluginhost.invoke",
                                     [book](const wa::PureContextPtr&, domain::PluginInvokeReq r) -> zb::Status {
                                       std::lock_guard lk(book->mu);
                                       book->invokes.push_back(r);
                                       return {};
                                     })
                     : ctx->Register("pluginhost.invoke",
                                     [book](const wa::PureContextPtr& c,
                                            domain::PluginInvokeReq r) -> zb::Result<domain::PluginInvokeResp> {
                                       {
                                         // The inner scope gives the mutex back before the wait
                                         // below. The test polls `invokes` under the same mutex to
                                         // learn when to cancel, so holding it while waiting would
                                         // keep that cancel from ever coming.
                                         std::lock_guard lk(book->mu);
                                         book->invokes.push_back(r);
                                       }
                                       if (r.Callable == "hold") {
                                         // Answers only once its caller has given up on it.
                                         c->Lifecycle()->Done().Wait();
                                         // Taken anew after the wait, just for noting the end. The
                                         // test looks for this entry as proof that the handler was
                                         // let go.
                                         std::lock_guard lk(book->mu);
                                         book->events.push_back("hold ended");
                                         return zb::Fail("held");
                                       }
                                       // The answer repeats the callable's name, so a test can see
                                       // that its own call came back and not another.
                                       return domain::PluginInvokeResp{.Payload = zs::Bytes("native " + r.Callable)};
                                     });
    if (!registered) return registered;
    if (zb::Status st = ctx->Register(
            "pluginhost.invoke_stream",
            [book](const wa::PureContextPtr&, domain::PluginInvokeReq r, wa::EmitterPtr out) -> zb::Status {
              {
                // Released before the sends, so that a slow reader of the stream does not keep the
                // test from the book.
                std::lock_guard lk(book->mu);
                book->invokes.push_back(r);
              }
              (void)out->Send(domain::PluginInvokeChunk{.Payload = zs::Bytes("one")});
              (void)out->Send(domain::PluginInvokeChunk{.Payload = zs::Bytes("two"), .Terminal = true});
              // By now two proper chunks are out, so a reader gets those two and then meets a
              // value of the wrong type. The stream is registered for zs::Any, which is what lets
              // a plain string through.
              if (r.Callable == "odd") return out->Send(zs::Any(std::string("not a chunk")));
              return out->Send(domain::PluginInvokeChunk{.Payload = zs::Bytes("after")});
            },
            {wa::Streaming<zs::Any>()});
        !st) {
      return st;
    }
    if (zb::Status st = ctx->Register("pluginhost.event_deliver",
                                      [book](const wa::PureContextPtr&, domain::PluginEventDeliverReq r) {
                                        std::lock_guard lk(book->mu);
                                        // Kind and payload are joined by a space; the event test
                                        // relies on this form when it looks for the prefix
                                        // "app_event ".
                                        book->events.push_back(r.Kind + " " + r.Payload);
                                        return domain::PluginArtifactUnloadResp{};
                                      });
        !st) {
      return st;
    }
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    {
      // Set before `then_` runs, so RouteTokenFromHost finds a context once the start has gone
      // through.
      std::lock_guard lk(book->mu);
      book->ctx = ctx;
    }
    return then_(ctx);
  }

 private:
  std::shared_ptr<Book> book_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

struct Fixture {
  // Works in two modes. Without seeded records the registry runs script apps for real, and tests
  // register them by call. With seeded records no script factory is set and the apps are there
  // from the start, which suits native apps served by InvokeHost.
  explicit Fixture(const persist::testing::TempDir& dir, std::vector<state::AppRecord> seeded = {},
                   bool silent_host = false) {
    // Has to be set before the registry is built below, since the host reads it while starting to
    // decide which handler to register.
    book->silent = silent_host;
    Registry::Setup s;
    if (seeded.empty()) {
      s.own_runtime_start = true;
      s.script_apps = RealScriptApps(dir);
    } else {
      // Must come before the Registry is constructed on the same directory, so that it starts with
      // these records in place.
      Seed(dir, seeded);
    }
    s.inventory_root = dir / "inventory";
    auto book_copy = book;
    // The factory gets its own copy of the shared_ptr and does not refer to the fixture. `then` is
    // handed on for the host to call at the end of its start.
    s.host = [book_copy](std::function<zb::Status(const wa::ContextPtr&)> then) -> wa::ActorPtr {
      return std::make_shared<InvokeHost>(book_copy, std::move(then));
    };
    r = std::make_unique<Registry>(dir, std::move(s));
  }

  // A call as the runtime would carry it: no identity at all when both are
  // empty (an outside caller), else the role and subject given.
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string role,
                                 std::string subject) {
    // For an outside caller the list stays empty, with no header set in it at all. A role without
    // a subject sends the role header alone, which is a different case for the registry and is
    // tested as such.
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty() || !subject.empty()) {
      wendrel::message::Headers h;
      if (!role.empty()) h[std::string(wendrel::message::kHeaderCallerRole)] = role;
      if (!subject.empty()) h[std::string(wendrel::message::kHeaderCallerSubject)] = subject;
      headers.push_back(std::move(h));
    }
    wa::RefPtr svc = r->app()->LookupService(kServiceName);
    zb::Result<zs::Any> v =
        r->app()->InvokeAsCaller(nullptr, svc, call_id, payload, headers)->Final(wendrel::concurrency::Background());
    // The handler prefix is stripped so that tests can compare whole messages. On failure the
    // value is a default T; an empty string in second place means success.
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::pair<domain::AppManagerInvokeResp, std::string> Invoke(const domain::AppManagerInvokeReq& req,
                                                              std::string role = "agent",
                                                              std::string subject = "agent-1") {
    return Call<domain::AppManagerInvokeResp>("appmanager.invoke", req, std::move(role), std::move(subject));
  }
  // The chunks of a stream, and the error that ended it.
  std::pair<std::vector<domain::PluginInvokeChunk>, std::string> Stream(const domain::AppManagerInvokeReq& req) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "agent"},
                                                    {std::string(wendrel::message::kHeaderCallerSubject), "agent-1"}}};
    wa::RefPtr svc = r->app()->LookupService(kServiceName);
    wa::CallPtr call = r->app()->InvokeAsCaller(nullptr, svc, "appmanager.invoke_stream", req, headers);
    std::vector<domain::PluginInvokeChunk> chunks;
    while (true) {
      // Blocks until the next value, an error or the end of the stream.
      zb::Result<zs::Any> c = call->Next(wendrel::concurrency::Background());
      if (!c) {
        // EOF is the normal end and is reported as no error. For any other error the chunks
        // received so far are still returned, so a test can check both.
        if (c.error().Is(zb::kEOF)) return {chunks, ""};
        return {chunks, wt::WithoutHandlerErrorPrefix(c.error().Text())};
      }
      // The loop does not stop at a chunk marked Terminal; it reads on to the end, which is how a
      // test can see what follows one.
      chunks.push_back(As<domain::PluginInvokeChunk>(*c));
    }
  }
  // The session is made for the given subject, which becomes its agent, so tests pick `subject` to
  // recognise the session later in audits and events.
  domain::AppSessionCreateResp Session(const std::string& app, std::string subject = "user-1") {
    auto [s, err] =
        Call<domain::AppSessionCreateResp>("appmanager.session_create", SessionReq(app, "main"), "admin", subject);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the test goes on with an empty response.
    EXPECT_EQ(err, "");
    return s;
  }
  // Records come newest first, so index 0 is the latest call. The default limit of 0 makes the
  // registry use its own, 100.
  std::vector<domain::AppAuditRecord> Audit(const std::string& app, int limit = 0) {
    auto [got, err] = Call<domain::AppManagerAuditResp>("appmanager.audit", AuditReq(app, limit), "admin", "admin-1");
    EXPECT_EQ(err, "");
    return got.Records;
  }
  domain::AppStatus RegisterDemo(const std::string& id) {
    auto [st, err] = r->Call<domain::AppStatus>(kCallRegister, Demo(id));
    EXPECT_EQ(err, "") << id;
    return st;
  }

  // Initialised before the constructor's body runs, which already uses it. Declared ahead of `r`,
  // it is also destroyed after the registry, in reverse order.
  std::shared_ptr<InvokeHost::Book> book = std::make_shared<InvokeHost::Book>();
  std::unique_ptr<Registry> r;
};

domain::AppManagerInvokeReq Req(std::string app, std::string callable) {
  domain::AppManagerInvokeReq q;
  q.ID = std::move(app);
  q.Callable = std::move(callable);
  return q;
}

TEST(AppAccessTest, SessionsAreForVouchedCallersAndViewsOnly) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  f.RegisterDemo("demo");
  struct Case {
    std::string name, view, role, subject, error;
  };
  // The caller is quoted as the empty string both with no identity and with a role that lacks a
  // subject, so the two cases share one text.
  const std::string denied =
      "appbinding.denied.agent_scope: caller \"\" is not authorized to create session for app \"demo\"";
  const Case cases[] = {
      {"no identity", "main", "", "", denied},
      {"a role but no subject", "main", "agent", "", denied},
      {"a role outside the four", "main", "guest", "u",
       "appbinding.denied.agent_scope: caller \"u\" is not authorized to create session for app \"demo\""},
      {"a command is no view", "run", "admin", "u", "appmanager: view \"run\" not found for app \"demo\""},
      {"unknown view", "nope", "admin", "u", "appmanager: view \"nope\" not found for app \"demo\""},
  };
  for (const Case& c : cases) {
    auto [s, err] = f.Call<domain::AppSessionCreateResp>("appmanager.session_create", SessionReq("demo", c.view),
                                                         c.role, c.subject);
    EXPECT_EQ(err, c.error) << c.name;
  }
  // The expiry is bracketed by two clock readings, one before the call and one after it, each plus
  // 86400, so the check holds however long the call takes.
  const std::int64_t before = zb::Time::Now().UnixSeconds();
  auto [s, err] = f.Call<domain::AppSessionCreateResp>("appmanager.session_create",
                                                       SessionReq("demo", "main", "Builtin"), "developer", "user-1");
  ASSERT_EQ(err, "");
  EXPECT_EQ(s.Origin, "user");
  // The request named no agent; the session takes the caller's subject.
  EXPECT_EQ(s.AgentID, "user-1");
  EXPECT_GE(s.ExpiresAt, before + 86400);
  EXPECT_LE(s.ExpiresAt, zb::Time::Now().UnixSeconds() + 86400);
  EXPECT_EQ(s.BackendURL, "") << "a script app has no backend";
  EXPECT_EQ(s.CookieToken, "");

  auto [resolved, rerr] = f.Call<domain::AppSessionResolveResp>(
      "appmanager.session_resolve", domain::AppSessionResolveReq{.Token = s.Token}, "admin", "a");
  ASSERT_EQ(rerr, "");
  EXPECT_EQ(resolved.SessionID, s.SessionID);
  EXPECT_EQ(resolved.Nonce, s.Nonce);
  auto [x, revoked] = f.Call<domain::AppSessionRevokeResp>("appmanager.session_revoke",
                                                           domain::AppSessionRevokeReq{.Token = s.Token}, "admin", "a");
  EXPECT_EQ(revoked, "");
  // Revoking is not idempotent: the first call removes the session and the second reports that
  // there is none.
  auto [y, again] = f.Call<domain::AppSessionRevokeResp>("appmanager.session_revoke",
                                                         domain::AppSessionRevokeReq{.Token = s.Token}, "admin", "a");
  EXPECT_EQ(again, "appmanager: app session not found");
  // Cuts the token just after its dot. An empty signature is refused for its shape, before
  // anything is decoded and although the session itself is already gone.
  auto [z, malformed] = f.Call<domain::AppSessionResolveResp>(
      "appmanager.session_resolve", domain::AppSessionResolveReq{.Token = s.Token.substr(0, s.Token.find('.') + 1)},
      "admin", "a");
  EXPECT_EQ(malformed, "appmanager: malformed token");
}

TEST(AppAccessTest, ATokenFromAnEarlierRunNoLongerVerifies) {
  persist::testing::TempDir dir;
  std::string token;
  {
    Fixture f(dir);
    f.RegisterDemo("demo");
    token = f.Session("demo").Token;
    // The first registry is stopped, and at the closing brace destroyed, before the second is
    // built on the same directory. The token survives as a plain string.
    f.r->Stop();
  }
  Fixture again(dir);
  auto [r, err] = again.Call<domain::AppSessionResolveResp>("appmanager.session_resolve",
                                                            domain::AppSessionResolveReq{.Token = token}, "admin", "a");
  // The signature is checked before any session is looked up. This error therefore shows that the
  // key differs, where "app session not found" would merely show that the session table was lost.
  EXPECT_EQ(err, "appmanager: invalid token signature");
}

TEST(AppAccessTest, InvokesAScriptCallableAndAuditsIt) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  f.RegisterDemo("demo");
  domain::AppManagerInvokeReq q = Req("demo", "ping");
  // Differs from the subject that Invoke sends, "agent-1", so the audit below shows which of the
  // two was recorded.
  q.AgentID = "claimed";
  q.RequestID = "req-1";
  q.CallSeq = 4;
  auto [got, err] = f.Invoke(q);
  ASSERT_EQ(err, "");
  EXPECT_NE(got.Payload.str().find("pong"), std::string::npos) << got.Payload.str();

  domain::AppManagerInvokeReq bad = Req("demo", "echo");
  // The registry authorises the call without reading the payload as JSON; it is the runtime that
  // fails. The record is therefore allowed but has a reason.
  bad.Payload = zs::Bytes("{not json");
  auto [failed, ferr] = f.Invoke(bad);
  EXPECT_TRUE(ferr.starts_with("internal_error: ")) << ferr;

  const std::vector<domain::AppAuditRecord> audit = f.Audit("demo");
  // At least two and not exactly two, because registering the app may have left records of its
  // own. These are older and come after the two checked here.
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].Callable, "echo");
  EXPECT_TRUE(audit[0].Allowed) << "a runtime's failure is an allowed call";
  EXPECT_NE(audit[0].Reason, "");
  EXPECT_EQ(audit[1].Callable, "ping");
  EXPECT_TRUE(audit[1].Allowed);
  EXPECT_EQ(audit[1].Reason, "");
  EXPECT_EQ(audit[1].AgentID, "agent-1") << "the runtime's subject, not the claim";
  EXPECT_EQ(audit[1].Runtime, "zarvo");
  EXPECT_EQ(audit[1].RequestID, "req-1");
  EXPECT_EQ(audit[1].CallSeq, 4);

  // The streaming call also works for a callable that returns a single value: the result arrives
  // as one chunk, already marked terminal.
  auto [chunks, serr] = f.Stream(Req("demo", "ping"));
  EXPECT_EQ(serr, "");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].Terminal);
  EXPECT_EQ(chunks[0].Payload.str(), got.Payload.str());
}

TEST(AppAccessTest, AFilledAuditBatchIsWrittenAfterTheCallsThatFilledIt) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  f.RegisterDemo("demo");
  // Whatever the registration audited, 64 invocations fill at least one
  // batch, whose write holds the invocation that filled it.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(f.Invoke(Req("demo", "ping")).second, "");
  const auto stored_pings = [&] {
    state::Document doc;
    // A document that does not parse or has no audit records counts as zero, so the poll below
    // just goes round again.
    if (!zarvo::transport::UnmarshalJSON(f.r->Document(), doc) || !doc.AuditRecords) return 0;
    return static_cast<int>(std::count_if(doc.AuditRecords->begin(), doc.AuditRecords->end(),
                                          [](const appbinding::AuditRecord& a) { return a.Callable == "ping"; }));
  };
  // The write is not finished by the time the calls return, so the test looks again every 10 ms
  // for up to 10 seconds. It stops at the first stored ping and does not wait for all 64.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stored_pings() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(stored_pings(), 0);
}

TEST(AppAccessTest, EveryRefusalIsAuditedOnce) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  const std::string demo_hash = f.RegisterDemo("demo").PackageHash;
  f.RegisterDemo("other");
  const std::string own = f.Session("demo").Token;
  const std::string foreign = f.Session("other").Token;
  struct Case {
    std::string name;
    domain::AppManagerInvokeReq req;
    std::string role, subject, error;
  };
  std::vector<Case> cases;
  // Starts from a call that an agent may make and lets `edit` change what the case is about, so
  // the expected refusal has one cause.
  auto add = [&](std::string name, std::function<void(domain::AppManagerInvokeReq&)> edit, std::string role,
                 std::string subject, std::string error) {
    domain::AppManagerInvokeReq q = Req("demo", "ping");
    edit(q);
    cases.push_back({std::move(name), std::move(q), std::move(role), std::move(subject), std::move(error)});
  };
  const auto none = [](domain::AppManagerInvokeReq&) {};
  add(
      "unknown app", [](auto& q) { q.ID = "ghost"; }, "agent", "a", "appmanager: app \"ghost\" is not running");
  // A token of blanks counts as none, so the refusal is session_required and not session_invalid.
  add(
      "outside caller without a session", [](auto& q) { q.SessionToken = "  "; }, "", "",
      "appbinding.denied.session_required: appmanager: session token is required for external invoke");
  // The claimed agent does not help a caller without an identity: the token decides, and it fails
  // on its signature.
  add(
      "outside caller claiming an agent",
      [](auto& q) {
        q.AgentID = "agent-9";
        q.SessionToken = "e30.e30";
      },
      "", "", "appbinding.denied.session_invalid: appmanager: invalid token signature");
  // This caller could have invoked without a token, but a token that is presented is still held
  // against the target app.
  add(
      "another app's session, though none was needed", [&](auto& q) { q.SessionToken = foreign; }, "agent", "a",
      "appbinding.denied.session_scope: session for app \"other\", invoke targets \"demo\"");
  add("a role but no subject, and no agent", none, "agent", "",
      "appbinding.identity_incomplete: appmanager: agent identity is required");
  // Together with the case of 9 below, this marks the accepted range as 0 to 8. A negative depth
  // gets the same message as one that is too large.
  add(
      "negative depth", [](auto& q) { q.RouteDepth = -1; }, "agent", "a",
      "appmanager: route depth -1 exceeds maximum 8");
  add(
      "depth past the maximum", [](auto& q) { q.RouteDepth = 9; }, "agent", "a",
      "appmanager: route depth 9 exceeds maximum 8");
  add(
      "depth without a token", [](auto& q) { q.RouteDepth = 3; }, "agent", "a",
      "appmanager: route token is required at depth 3");
  // The session token passes the signature check, as both kinds are signed under one key. It has
  // no "dst", so its target reads as "" and cannot match "demo".
  add(
      "a session token as route token",
      [&](auto& q) {
        q.RouteDepth = 1;
        q.RouteToken = own;
      },
      "agent", "a", "appbinding.denied.route_token_audience: route token targets app \"\", invoke targets \"demo\"");
  add(
      "pinned to another package", [](auto& q) { q.ExpectedPackageHash = "ABC"; }, "agent", "a",
      "appmanager: package hash mismatch for \"demo\"");
  add(
      "callable in another letter case", [](auto& q) { q.Callable = "Ping"; }, "agent", "a",
      "appmanager: callable \"Ping\" not found in app \"demo\"");
  for (const Case& c : cases) {
    // 999 is the largest limit that is honoured; 1000 would fall back to 100, and a count capped
    // there could no longer grow by one.
    const std::size_t before = f.Audit(c.req.ID, 999).size();
    auto [got, err] = f.Invoke(c.req, c.role, c.subject);
    EXPECT_EQ(err, c.error) << c.name;
    const std::vector<domain::AppAuditRecord> after = f.Audit(c.req.ID, 999);
    // ASSERT, because the next lines read the first record, which must be there and must be the
    // new one.
    ASSERT_EQ(after.size(), before + 1) << c.name;
    EXPECT_FALSE(after[0].Allowed) << c.name;
    EXPECT_EQ(after[0].Reason, c.error) << c.name;
  }
  // There is no app record to take a runtime from, so the field stays empty, yet the refusal is
  // still filed under the name asked for.
  EXPECT_EQ(f.Audit("ghost")[0].Runtime, "");

  // A pin of the app's own package passes, in any letter case.
  ASSERT_FALSE(demo_hash.empty());
  domain::AppManagerInvokeReq pinned = Req("demo", "ping");
  pinned.ExpectedPackageHash = demo_hash;
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(pinned.ExpectedPackageHash.begin(), pinned.ExpectedPackageHash.end(),
                 pinned.ExpectedPackageHash.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(f.Invoke(pinned).second, "");

  // An outside caller with its own app's session acts for the session's agent.
  domain::AppManagerInvokeReq q = Req("demo", "ping");
  q.AgentID = "agent-9";
  // The blanks around the token are trimmed before it is checked.
  q.SessionToken = " " + own + " ";
  auto [got, err] = f.Invoke(q, "", "");
  EXPECT_EQ(err, "");
  // The session was made for "user-1". That agent is recorded, and the claimed "agent-9" is
  // ignored.
  EXPECT_EQ(f.Audit("demo")[0].AgentID, "user-1");
}

TEST(AppAccessTest, RouteTokensAreIssuedOnlyToTheSourcesOwnRuntime) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  f.RegisterDemo("demo");
  f.RegisterDemo("other");
  struct Case {
    std::string name, source, target, callable, error;
  };
  // The cases follow the order of the checks: blank fields, source, target, callable and last the
  // caller. Each request passes the checks before its own, except that the second has two unknown
  // apps and shows that the source is reported first.
  const Case cases[] = {
      {"missing callable", "demo", "other", " ", "appmanager: source app, target app, and callable are required"},
      {"both unknown: the source is named", "x", "y", "ping", "appmanager: source app \"x\" not found"},
      {"trimmed source, unknown target", "  demo ", "y", "ping", "appmanager: target app \"y\" not found"},
      {"callable the target lacks", "demo", "other", "pong",
       "appmanager: callable \"pong\" not found in app \"other\""},
      {"asked by someone else than the app", "demo", "other", "ping",
       "appbinding.denied.permission: appmanager: caller is not the runtime of source app \"demo\""},
  };
  for (const Case& c : cases) {
    // The admin role does not help. What counts is whether the call comes from the runtime that
    // runs the source app.
    auto [got, err] = f.Call<domain::AppRouteTokenResp>("appmanager.route_token",
                                                        RouteReq(c.source, c.target, c.callable), "admin", "admin-1");
    EXPECT_EQ(err, c.error) << c.name;
  }
}

// A route token asked for by the plug-in host, the runtime of a native
// source app.
std::pair<domain::AppRouteTokenResp, std::string> RouteTokenFromHost(Fixture& f, const domain::AppRouteTokenReq& req) {
  // The context is copied out under the lock, which is released before the call. Holding the mutex
  // through a blocking call would stall the host's handlers that need it.
  wa::ContextPtr host;
  {
    std::lock_guard lk(f.book->mu);
    host = f.book->ctx;
  }
  wa::RefPtr manager = host->LookupService(kServiceName);
  // Invoked through a reference looked up from the host's own context, so the call comes from the
  // host and not from a caller described by headers, as in Fixture::Call.
  zb::Result<wa::CallPtr> call = manager->Invoke(wendrel::concurrency::Background(), "appmanager.route_token", req);
  // Two ways to have no call: an error in the result, or a result that holds a null pointer.
  if (!call || !*call) return {{}, "no call"};
  zb::Result<zs::Any> v = (*call)->Final(wendrel::concurrency::Background());
  if (!v) return {{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
  return {As<domain::AppRouteTokenResp>(*v), ""};
}

TEST(AppAccessTest, ARouteTokenIsConsentForOneCallableOfADependency) {
  persist::testing::TempDir dir;
  domain::AppCallableDescriptor d;
  d.ID = "short";
  domain::AppCallableDescriptor other = d;
  other.ID = "other";
  state::AppRecord source = Record("src", "native", "running");
  source.Manifest.Callables = {d};
  domain::AppDependency dep;
  dep.ID = "dst";
  // "src" depends on "dst" alone. "far" is running and has the same callable "short", so the
  // missing dependency is the one thing that can refuse it.
  source.Manifest.Dependencies = {dep};
  state::AppRecord target = Record("dst", "native", "running");
  target.Manifest.Callables = {d, other};
  state::AppRecord unrelated = Record("far", "native", "running");
  unrelated.Manifest.Callables = {d};
  Fixture f(dir, {source, target, unrelated});

  const std::int64_t before = zb::Time::Now().UnixSeconds();
  auto [issued, err] = RouteTokenFromHost(f, RouteReq(" src ", "dst", "short"));
  ASSERT_EQ(err, "");
  // A route token lives 300 seconds. As with sessions, the expiry is bracketed by clock readings
  // taken before and after the call.
  EXPECT_GE(issued.ExpiresAt, before + 300);
  EXPECT_LE(issued.ExpiresAt, zb::Time::Now().UnixSeconds() + 300);
  const std::vector<domain::AppAuditRecord> audit = f.Audit("src");
  ASSERT_FALSE(audit.empty());
  // The issue is filed under the source app, with target and callable joined as "dst.short".
  EXPECT_EQ(audit[0].Callable, "route_token:dst.short");
  EXPECT_EQ(audit[0].Reason, "route token issued");
  auto [refused, rerr] = RouteTokenFromHost(f, RouteReq("src", "far", "short"));
  EXPECT_EQ(rerr, "appbinding.denied.permission: appmanager: app \"src\" does not depend on app \"far\"");

  struct Case {
    std::string name, callable;
    int depth;
    std::string error;
  };
  // One token serves all four cases. It is accepted at depth 8 and again at depth 1, so it is
  // neither used up by a call nor tied to a depth. At depth 9 even a valid token does not help.
  const Case cases[] = {
      {"the deepest route", "short", 8, ""},
      {"one hop", "short", 1, ""},
      {"another callable", "other", 2,
       "appbinding.denied.route_token_callable: route token for callable \"short\", invoke targets \"other\""},
      {"past the deepest", "short", 9, "appmanager: route depth 9 exceeds maximum 8"},
  };
  for (const Case& c : cases) {
    domain::AppManagerInvokeReq q = Req("dst", c.callable);
    q.RouteDepth = c.depth;
    q.RouteToken = " " + issued.Token + " ";
    auto [got, ierr] = f.Invoke(q);
    EXPECT_EQ(ierr, c.error) << c.name;
  }
  // The token names its target: another app refuses it.
  domain::AppManagerInvokeReq elsewhere = Req("far", "short");
  // Any depth above 0 needs a route token, so this is the smallest value that has the token
  // checked.
  elsewhere.RouteDepth = 1;
  elsewhere.RouteToken = issued.Token;
  EXPECT_EQ(f.Invoke(elsewhere).second,
            "appbinding.denied.route_token_audience: route token targets app \"dst\", invoke targets \"far\"");
  // Even with a valid token, a call names its agent.
  domain::AppManagerInvokeReq nobody = Req("dst", "short");
  nobody.RouteDepth = 1;
  nobody.RouteToken = issued.Token;
  EXPECT_EQ(f.Invoke(nobody, "agent", "").second,
            "appbinding.identity_incomplete: appmanager: agent identity is required");
}

TEST(AppAccessTest, NativeCallsGoThroughThePluginHostWithTheirTimeLimit) {
  persist::testing::TempDir dir;
  // A native app recorded as failed still takes calls, as the loop below shows; the one with an
  // empty state further down does not.
  state::AppRecord failed = Record("nat", "native", "failed");
  // The odd values are there for the time limit, apart from "odd", whose name makes InvokeHost
  // send a wrong chunk.
  for (auto [id, timeout] : std::vector<std::pair<std::string, std::int64_t>>{
           {"short", 5000}, {"long", 45000}, {"none", 0}, {"negative", -1}, {"huge", 7200000}, {"odd", 0}}) {
    domain::AppCallableDescriptor d;
    d.ID = id;
    d.TimeoutMs = timeout;
    failed.Manifest.Callables.push_back(d);
  }
  state::AppRecord empty_state = Record("blank", "native", "");
  empty_state.Manifest.Callables = failed.Manifest.Callables;
  Fixture f(dir, {failed, empty_state});

  // The limit sent is the declared one held between 30000 and 600000 ms: 5000, 0 and -1 are raised
  // to 30000, 45000 stays, and 7200000 is cut to 600000.
  for (auto [callable, sent] : std::vector<std::pair<std::string, std::int64_t>>{
           {"short", 30000}, {"long", 45000}, {"none", 30000}, {"negative", 30000}, {"huge", 600000}}) {
    auto [got, err] = f.Invoke(Req("nat", callable));
    ASSERT_EQ(err, "") << callable;
    EXPECT_EQ(got.Payload.str(), "native " + callable);
    // Taken after Invoke has returned and released at the end of the round. Were it still held at
    // the next Invoke, the host's handler would wait for it and the call would not return.
    std::lock_guard lk(f.book->mu);
    ASSERT_FALSE(f.book->invokes.empty());
    EXPECT_EQ(f.book->invokes.back().TimeoutMs, sent) << callable;
    EXPECT_EQ(f.book->invokes.back().AgentID, "agent-1");
  }
  auto [none, nerr] = f.Invoke(Req("blank", "short"));
  EXPECT_EQ(nerr, "appmanager: app \"blank\" is not running");

  auto [chunks, serr] = f.Stream(Req("nat", "short"));
  EXPECT_EQ(serr, "");
  ASSERT_EQ(chunks.size(), 3u) << "chunks after the terminal one still come";
  EXPECT_TRUE(chunks[1].Terminal);
  EXPECT_EQ(chunks[2].Payload.str(), "after");

  // A chunk of another type ends the call with that error, audited.
  auto [odd, oerr] = f.Stream(Req("nat", "odd"));
  // The two chunks sent before the wrong value are still delivered.
  EXPECT_EQ(odd.size(), 2u);
  EXPECT_TRUE(oerr.starts_with("internal_error: appmanager: invoke_stream returned unexpected chunk type")) << oerr;
  // The audit keeps the reason without the "internal_error: " prefix that the caller sees.
  EXPECT_TRUE(f.Audit("nat")[0].Reason.starts_with("appmanager: invoke_stream returned unexpected chunk type"));
}

TEST(AppAccessTest, APluginHostAnsweringNoValueFailsTheCall) {
  persist::testing::TempDir dir;
  state::AppRecord nat = Record("nat", "native", "registered");
  domain::AppCallableDescriptor d;
  d.ID = "short";
  nat.Manifest.Callables.push_back(d);
  // The last argument makes the host silent: its invoke handler succeeds but returns no value.
  Fixture f(dir, {nat}, true);
  auto [empty, eerr] = f.Invoke(Req("nat", "short"));
  EXPECT_EQ(eerr, "internal_error: appmanager: native invoke returned unexpected response type");
  EXPECT_EQ(f.Audit("nat")[0].Reason, "appmanager: native invoke returned unexpected response type");
  // The refusal to guess a result comes after the call was authorised, so it counts as an allowed
  // call that failed.
  EXPECT_TRUE(f.Audit("nat")[0].Allowed);
}

TEST(AppAccessTest, ACallerGivingUpEndsTheRuntimesCallWhichIsStillAudited) {
  persist::testing::TempDir dir;
  state::AppRecord nat = Record("nat", "native", "registered");
  domain::AppCallableDescriptor d;
  d.ID = "hold";
  nat.Manifest.Callables.push_back(d);
  Fixture f(dir, {nat});
  // Tries the condition every 5 ms for up to 10 seconds. The final call to `done` gives a
  // condition that came true during the last sleep one more chance.
  const auto eventually = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  const std::vector<wendrel::message::Headers> headers{
      {{std::string(wendrel::message::kHeaderCallerRole), "agent"},
       {std::string(wendrel::message::kHeaderCallerSubject), "agent-1"}}};
  wa::RefPtr svc = f.r->app()->LookupService(kServiceName);
  // Made directly and not through Fixture::Invoke, which waits for the result and gives no handle
  // to cancel.
  wa::CallPtr call = f.r->app()->InvokeAsCaller(nullptr, svc, "appmanager.invoke", Req("nat", "hold"), headers);
  // The request has to have reached the host before the cancel. Cancelled earlier, the call might
  // end without the runtime ever seeing it, and "hold ended" would not be noted.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(f.book->mu);
    return !f.book->invokes.empty();
  }));
  call->Cancel();
  EXPECT_FALSE(call->Final(wendrel::concurrency::Background()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(f.book->mu);
    return std::find(f.book->events.begin(), f.book->events.end(), "hold ended") != f.book->events.end();
  })) << "the runtime's call ends with its caller's";
  std::vector<domain::AppAuditRecord> audit;
  // The caller is let go without waiting for the audit record, so the record is polled for. The
  // lambda stores what it fetched in `audit`, and the checks below read that same answer.
  ASSERT_TRUE(eventually([&] {
    audit = f.Audit("nat");
    return !audit.empty() && audit[0].Callable == "hold";
  }));
  EXPECT_TRUE(audit[0].Allowed);
  EXPECT_NE(audit[0].Reason, "");
}

TEST(AppAccessTest, EventsNeedABindingOrASessionOfTheApp) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  f.RegisterDemo("demo");
  f.RegisterDemo("other");
  // Three names are kept apart: the session's agent "viewer-agent", the caller "agent-1" and the
  // claim "claimed". The sender seen at the end tells which one was used.
  const std::string own = f.Session("demo", "viewer-agent").Token;
  const std::string foreign = f.Session("other").Token;
  struct Case {
    std::string name, event, token, error;
    bool audited;
  };
  const Case cases[] = {
      {"blank token", "tick", "  ",
       "appbinding.denied.binding_missing: appmanager: caller is not bound to app \"demo\" and no valid session "
       "presented",
       true},
      {"another app's session", "tick", foreign,
       "appbinding.denied.session_scope: session for app \"other\", cast/emit targets \"demo\"", true},
      {"a forged session", "tick", "e30.e30", "appbinding.denied.session_invalid: appmanager: invalid token signature",
       true},
      {"undeclared event", "tock", own, "appmanager: event \"tock\" not declared by app \"demo\"", false},
  };
  for (const Case& c : cases) {
    const std::size_t before = f.Audit("demo", 999).size();
    auto [got, err] = f.Call<domain::AppManagerCastResp>(
        "appmanager.cast", CastReq("demo", c.event, c.token, "claimed"), "agent", "agent-1");
    EXPECT_EQ(err, c.error) << c.name;
    const std::vector<domain::AppAuditRecord> after = f.Audit("demo", 999);
    // A refusal for lack of a right leaves one record. An undeclared event, asked for with a valid
    // session, leaves none.
    ASSERT_EQ(after.size(), before + (c.audited ? 1 : 0)) << c.name;
    if (c.audited) {
      EXPECT_EQ(after[0].Callable, "cast:tick") << c.name;
    }
  }
  auto [cast, cerr] =
      f.Call<domain::AppManagerCastResp>("appmanager.cast", CastReq("demo", "tick", own), "agent", "agent-1");
  ASSERT_EQ(cerr, "");
  EXPECT_EQ(cast.Delivered, 1);
  // Sent without any identity: the app's session token alone is enough to emit.
  auto [emit, eerr] = f.Call<domain::AppManagerEmitResp>("appmanager.emit", EmitReq("demo", "tick", own), "", "");
  ASSERT_EQ(eerr, "");
  EXPECT_TRUE(emit.Accepted);
  bool seen = false;
  // Delivery to the host may follow the reply, so the book is searched up to 200 times with 10 ms
  // between, about 2 seconds. The lock is dropped before the sleep, so that the host can write. A
  // single matching event, from the cast or from the emit, is enough.
  for (int i = 0; i < 200 && !seen; ++i) {
    {
      std::lock_guard lk(f.book->mu);
      for (const std::string& e : f.book->events) {
        seen = seen || (e.starts_with("app_event ") && e.find("\"Sender\":\"viewer-agent\"") != std::string::npos);
      }
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << "the session's agent is the sender";
}

TEST(AppAccessTest, PluginEmissionIsAuditedEitherWay) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  f.RegisterDemo("demo");
  // The blanks around the plug-in's id are trimmed: the event is accepted, and its record is found
  // under "demo".
  auto [ok, err] = f.Call<domain::AppManagerPluginEmitResp>("appmanager.plugin_emit", PluginEmitReq(" demo ", "tick"),
                                                            "admin", "pluginhost");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(ok.Accepted);
  auto [no, nerr] = f.Call<domain::AppManagerPluginEmitResp>("appmanager.plugin_emit", PluginEmitReq("demo", "tock"),
                                                             "admin", "pluginhost");
  EXPECT_EQ(nerr, "appmanager: event \"tock\" not declared by app \"demo\"");
  const std::vector<domain::AppAuditRecord> audit = f.Audit("demo");
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].Callable, "plugin_emit:tock");
  EXPECT_FALSE(audit[0].Allowed);
  // The audit has a shorter reason than the error the caller gets. Unlike a cast, a plug-in's
  // undeclared event is recorded.
  EXPECT_EQ(audit[0].Reason, "event not declared");
  EXPECT_EQ(audit[1].Callable, "plugin_emit:tick");
  EXPECT_TRUE(audit[1].Allowed);
}

TEST(AppAccessTest, AuditQueryLimitsAndOrdersNewestFirst) {
  persist::testing::TempDir dir;
  Fixture f(dir);
  // No app is registered. Each call is refused as not running and leaves one record, a cheap way
  // to get 150 of them, told apart by their callables c0 to c149.
  for (int i = 0; i < 150; ++i) {
    domain::AppManagerInvokeReq q = Req("ghost", "c" + std::to_string(i));
    (void)f.Invoke(q);
  }
  struct Case {
    int limit;
    std::size_t want;
  };
  // Limits from 1 to 999 are taken as they are, so 999 returns all 150. Outside that range the
  // limit becomes 100 and is not cut to the nearest bound: 1000 returns fewer records than 999.
  for (const Case c : {Case{999, 150}, Case{1000, 100}, Case{0, 100}, Case{-5, 100}, Case{7, 7}}) {
    EXPECT_EQ(f.Audit("ghost", c.limit).size(), c.want) << c.limit;
  }
  const std::vector<domain::AppAuditRecord> newest = f.Audit("ghost", 2);
  // c149 was the last call made, so it comes first.
  EXPECT_EQ(newest[0].Callable, "c149");
  EXPECT_EQ(newest[1].Callable, "c148");
  EXPECT_TRUE(newest[0].Time.ends_with("Z")) << newest[0].Time;
  EXPECT_TRUE(f.Audit("nobody").empty());
}

}  // namespace
}  // namespace quillnest::appmanager::access_test
