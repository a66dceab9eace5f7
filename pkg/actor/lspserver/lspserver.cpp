// The language-server actor: start and stop, its stored flags, the
// diagnostics sink handed to every engine, and the built-in engine factory.
#include "pkg/actor/lspserver/lspserver.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/lspserver/discovery/discovery.h"
#include "pkg/actor/lspserver/discovery/engines.h"
#include "pkg/actor/lspserver/events.h"
#include "pkg/actor/lspserver/state.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// The stored document: both members kept raw, so that either may be of
// an older or unexpected shape without failing the other.
struct StoredDoc {
  zs::RawJSON Enabled;
  zs::RawJSON Installs;
};
ZARVO_RECORD(StoredDoc, "lspserver", ZARVO_FIELD(Enabled, "Enabled", R"(json:"enabled")"),
             ZARVO_FIELD(Installs, "Installs", R"(json:"installs")"));

// The installer's view of the actor; holds the state weakly, so a task
// outliving the actor finds nothing to tell.
class InstallOwner final : public managed::InstallHooks {
 public:
  explicit InstallOwner(const std::shared_ptr<Actor::State>& state) : state_(state) {}
  void Emit(const domain::LspInstallProgressEvent& ev) override {
    if (auto st = state_.lock(); st && st->emit) (void)st->emit->EmitEvent(kEventInstallProgress, ev);
  }
  Status Save() override {
    if (auto st = state_.lock()) return st->Save();
    // With the actor gone there is no document left to write, and the task gets success instead of
    // an error.
    return {};
  }
  void Restart(const std::string& language) override {
    if (auto st = state_.lock()) st->cache.DetachLanguage(language);
  }
  std::string Root() override {
    if (auto st = state_.lock()) return st->ManagedRoot();
    return {};
  }

 private:
  // The state owns the installer, and the installer is given this object; a strong pointer here
  // would close a cycle that keeps all three alive.
  const std::weak_ptr<Actor::State> state_;
};

// How long the stop hook waits for install tasks to fail out after the
// actor's lifetime ended: downloads notice it within a second, and a tool's
// process is killed at once.
constexpr std::chrono::seconds kInstallStopWait{10};

std::map<std::string, bool> DefaultFlags() {
  std::map<std::string, bool> out;
  for (std::string_view l : kLanguages) out[std::string(l)] = true;
  return out;
}

}  // namespace

Result<std::shared_ptr<engine::LanguageEngine>> NewEngineFor(const std::string& language,
                                                             const std::string& managed_root,
                                                             const engine::ContextPtr& lifetime,
                                                             const std::shared_ptr<wa::Logger>& log,
                                                             const engine::DiagnosticsFn& diagnostics) {
  namespace d = discovery;
  // Keys are compared exactly, so "Go" falls through to the error at the end. This is the one
  // engine that is not handed the managed root.
  if (language == "go") return d::NewGoEngine(lifetime, log, diagnostics);
  if (language == "cpp") return d::NewClangdEngine(lifetime, log, diagnostics, "", managed_root);
  if (language == "css") return d::NewWebEngineFor(lifetime, log, diagnostics, "", "", d::kCSSEntry, managed_root);
  if (language == "html") return d::NewWebEngineFor(lifetime, log, diagnostics, "", "", d::kHTMLEntry, managed_root);
  if (language == "json") return d::NewWebEngineFor(lifetime, log, diagnostics, "", "", d::kJSONEntry, managed_root);
  if (language == "rust") return d::NewRSEngine(lifetime, log, diagnostics, "", managed_root);
  if (language == "bash") return d::NewBashEngine(lifetime, log, diagnostics, "", "", managed_root);
  if (language == "python") return d::NewPYEngine(lifetime, log, diagnostics, "", "", managed_root);
  // Both keys build the same engine type, yet each call makes a separate engine, so one can be
  // shut down while the other runs.
  if (language == "typescript" || language == "javascript") {
    return d::NewTSEngine(lifetime, log, diagnostics, "", "", "", 0, managed_root);
  }
  return zb::Fail(zb::Errorf("lsp: unsupported language {}", zb::Quote(language)));
}

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.actor_data_dir = config::ActorDataDir();
  const config::Config c = config::Get();
  // An empty setting leaves the default that Sources was built with, here and for the two below.
  if (!c.LspNpmRegistry.empty()) o.sources.npm_registry = c.LspNpmRegistry;
  if (!c.LspRustAnalyzerReleases.empty()) o.sources.rust_analyzer_releases = c.LspRustAnalyzerReleases;
  if (!c.LspClangdReleases.empty()) o.sources.clangd_releases = c.LspClangdReleases;
  return o;
}

// State ------------------------------------------------------------------

Status Actor::State::Open() {
  // Load, Save and OnStart all call this; once a store is set, later calls change nothing.
  if (store) return {};
  if (options.opened) {
    store = options.opened;
    return {};
  }
  Result<std::shared_ptr<persist::Persist>> s = persist::New(options.store);
  if (!s) return zb::Fail(s.error());
  store = *s;
  return {};
}

Status Actor::State::Load() {
  if (Status st = Open(); !st) return st;
  // The document object is made on the first Load and kept. Save refuses to run without it.
  if (!this->doc) this->doc = std::make_unique<persist::document::Document>(std::string(kServiceName), store, actor_id);
  StoredDoc doc;
  // Only an unreadable document is an error here. On other outcomes the code goes on with whatever
  // doc holds, and empty fields fall back below.
  if (this->doc->Load(zarvo::transport::ValueRef::Of(doc), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*this->doc->Unreadable());
  }
  // The lock is taken after the read, so readers of the flags do not wait for storage.
  std::unique_lock lk(state_mu);
  installs_json = doc.Installs.text();
  const std::string& raw = doc.Enabled.text();
  // Without a stored value the flags stay as they are, which during OnStart means the defaults set
  // just before.
  if (raw.empty()) return {};
  // Stored flags are laid over the defaults: {"rust":false,"zig":true} gives the ten languages
  // with rust off, plus zig. A language the document does not mention therefore stays enabled.
  std::map<std::string, bool> flags = DefaultFlags();
  std::map<std::string, bool> given;
  bool single = false;
  if (zarvo::transport::UnmarshalJSON(raw, given)) {
    for (auto& [k, v] : given) flags[k] = v;
  } else if (raw != "null" && zarvo::transport::UnmarshalJSON(raw, single)) {
    // A bare boolean sets go alone. The null check above matters because single starts as false,
    // and a null that left it untouched would switch go off. Any other shape, such as 7 or "x",
    // leaves the defaults.
    flags["go"] = single;
  }
  enabled = std::move(flags);
  return {};
}

Status Actor::State::Save() {
  if (Status st = Open(); !st) return st;
  StoredDoc doc;
  {
    std::shared_lock lk(state_mu);
    Result<std::string> flags = zarvo::transport::MarshalJSON(enabled);
    if (!flags) return zb::Fail(flags.error());
    doc.Enabled = zs::RawJSON(*flags);
    if (!installer) {
      // Until the installer exists, the text that Load kept is written back as it was, so an early
      // save does not lose the install records. An empty text or null becomes an empty object.
      doc.Installs = zs::RawJSON(installs_json.empty() || installs_json == "null" ? std::string("{}") : installs_json);
    }
  }
  // From here on the installer's book is the source of the records. The snapshot is taken after
  // state_mu is released, so the two locks are not nested.
  if (installer) doc.Installs = zs::RawJSON(managed::EncodeInstalls(installer->Book().Snapshot()));
  if (!this->doc) return zb::Fail("lspserver: the document is not saved before it is read");
  return this->doc->Save(zarvo::transport::ConstValueRef::Of(doc));
}

bool Actor::State::IsEnabled(const std::string& language) const {
  std::shared_lock lk(state_mu);
  auto it = enabled.find(language);
  // A key without an entry counts as disabled.
  return it != enabled.end() && it->second;
}

std::vector<domain::LspLanguageState> Actor::State::Languages() const {
  std::vector<domain::LspLanguageState> out;
  std::shared_lock lk(state_mu);
  // Going through kLanguages fixes the order and leaves out stored keys beyond it, which remain in
  // the map and are saved.
  for (std::string_view l : kLanguages) {
    auto it = enabled.find(std::string(l));
    out.push_back({.Language = std::string(l), .Enabled = it != enabled.end() && it->second});
  }
  return out;
}

void Actor::State::Diagnostics(const std::string& uri, std::int32_t version, const std::string& diagnostics) {
  // emit is set in OnStart; before that there is nobody to tell.
  if (!emit) return;
  (void)emit->EmitEvent(kEventDiagnostics,
                        domain::LspDiagnosticsEvent{.Uri = uri, .Version = version, .Diagnostics = diagnostics});
}

std::string Actor::State::ManagedRoot() const { return discovery::ResolveLSPRoot(options.managed_root); }

Result<std::shared_ptr<engine::LanguageEngine>> Actor::State::MakeEngine(const std::string& language) {
  const std::string root = discovery::ResolveLSPRoot(options.managed_root);
  // The state's cache keeps the engines and the engines get this sink, so a strong pointer would
  // keep the state alive through its own cache. shared_from_this needs the state to be held by a
  // shared_ptr, as the Actor constructor arranges.
  std::weak_ptr<State> weak = shared_from_this();
  engine::DiagnosticsFn sink = [weak](const std::string& uri, std::int32_t version, const std::string& diags) {
    if (auto s = weak.lock()) s->Diagnostics(uri, version, diags);
  };
  if (options.engines) return options.engines->NewEngine(language, root, lifecycle, log, sink);
  return NewEngineFor(language, root, lifecycle, log, sink);
}

// Actor ------------------------------------------------------------------

Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  const std::shared_ptr<State> s = state_;
  s->log = ctx->Logger();
  s->log->Info("lspserver: starting");
  // These fields come before Load and before any call is registered: actor_id names the document,
  // and lifecycle and log are handed to each new engine.
  s->emit = ctx;
  s->lifecycle = ctx->Lifecycle();
  s->actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  {
    std::unique_lock lk(s->state_mu);
    // The defaults must be in place before Load, which leaves the flags untouched when nothing is
    // stored.
    s->enabled = DefaultFlags();
  }
  {
    std::weak_ptr<State> weak = s;
    s->cache.SetClock(ctx->Clock());
    // The cache belongs to the state, so its callback holds the state weakly, as the diagnostics
    // sink does.
    s->cache.SetExitReport([weak](const std::string& root, const std::string& language, const zb::Error& why,
                                  std::chrono::milliseconds restart_in) {
      auto st = weak.lock();
      if (!st) return;
      st->log->Warn("lspserver: language server exited",
                    {"root", root, "language", language, "error", why.Text(), "restart_in_ms",
                     static_cast<std::int64_t>(restart_in.count())});
      if (st->emit) {
        (void)st->emit->EmitEvent(
            kEventServerExited,
            LspServerExitedEvent{
                .RootUri = root, .Language = language, .Error = why.Text(), .RestartInMs = restart_in.count()});
      }
    });
  }
  // A store that cannot be opened ends the start, unlike a document that cannot be read, which
  // lets it go on.
  if (Status st = s->Open(); !st) return st;
  // Starting on the default flags would write over the stored ones and
  // the install records at the first change: the service stays up failed,
  // its calls (registered below) answering the cause.
  if (Status st = s->Load(); !st) {
    s->log->Error("lspserver: load state failed", {"error", st.error().Text()});
    if (Status marked = ctx->MarkFailed(st.error()); !marked) return marked;
  }
  {
    auto installer = std::make_shared<managed::Installer>(
        std::make_shared<InstallOwner>(s), managed::InstallerOptions{.log = s->log, .client = s->options.http_client},
        managed::DefaultLanguageSpecs(s->options.sources));
    std::string loaded;
    {
      std::shared_lock lk(s->state_mu);
      // The text is copied under the lock and decoded after it is released.
      loaded = s->installs_json;
    }
    installer->Book().Load(managed::DecodeInstalls(loaded));
    // Save switches to the book as soon as installer is set. Setting it before the book is loaded
    // would let a save write an empty set of records.
    s->installer = std::move(installer);
  }
  // The event kinds and the calls are registered before the service is exposed, so whoever finds
  // it by name finds it complete.
  const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
  if (Status st = ctx->RegisterEventKind(kEventDiagnostics, domain::LspDiagnosticsEvent{}, pub); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "lspserver: register event kind: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterEventKind(kEventInstallProgress, domain::LspInstallProgressEvent{}, pub); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "lspserver: register event kind: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterEventKind(kEventServerExited, LspServerExitedEvent{}, pub); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "lspserver: register event kind: {}", st.error().Text()));
  }
  if (Status st = RegisterCalls(ctx, s); !st) return st;
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "lspserver: expose service: {}", st.error().Text()));
  }
  s->log->Info("lspserver: started");
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  State& s = *state_;
  // log and installer are null if OnStart ended early, hence the checks on them throughout this
  // method.
  if (s.log) s.log->Info("lspserver: stopping");
  (void)s.cache.RemoveAll(wc::Background());
  // The actor's lifetime has ended, so install tasks are failing out of
  // their downloads and tools; they end here, not after the actor.
  if (s.installer && !s.installer->WaitForTasks(kInstallStopWait) && s.log) {
    s.log->Error("lspserver: install tasks still running at stop");
  }
  // What the final save could not write is reported as the program exits;
  // a document that could not be read has nothing of this run to keep.
  const bool unreadable = s.doc && s.doc->Unreadable();
  if (Status st = unreadable ? Status{} : persist::NoteFinalSave(kServiceName, s.Save()); !st && s.log) {
    s.log->Error("lspserver: save state failed on stop", {"error", st.error().Text()});
  }
  // The host is stopped last, after the engines, the install tasks and the final save.
  return Host::OnStop(ctx);
}

Status Actor::Load() { return state_->Load(); }
Status Actor::Save() { return state_->Save(); }

}  // namespace quillnest::lspserver
