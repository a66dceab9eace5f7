// The registry actor: its options, hooks and call table, the stored
// document and its writes, the audit ring, the per-app locks and the
// lifecycle events.
#include "pkg/actor/appmanager/appmanager.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>

#include "pkg/actor/appmanager/access/access.h"
#include "pkg/actor/appmanager/access/agent_calls.h"
#include "pkg/actor/appmanager/bundles/icons.h"
#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/api.h"
#include "wendrel/resource/registry.h"
#include "pkg/actor/appmanager/impl.h"
#include "pkg/actor/appmanager/security/security.h"
#include "pkg/actor/appmanager/state/document.h"
#include "pkg/config/config.h"
#include "pkg/policy/roles.h"
#include "pkg/domain/gen/appmanager_plugin.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/persist/unsaved.h"
#include "pkg/protocol/publish.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// Name, inside the actor data directory, of the file the vault is read from. The stored document
// is sealed and opened with that vault, so pointing this at another file means opening the old
// document with a different vault.
constexpr std::string_view kKeyFileName = "appmanager.key";
// 32 bytes are 256 bits. The same constant sizes the buffer and the random request in OnInit, so
// the two cannot drift apart.
constexpr std::size_t kSessionKeyBytes = 32;
// The least time between two writes made for filled audit batches.
constexpr std::chrono::seconds kAuditFlushEvery{1};
// Looked up by this name for two purposes: to forward events to the host, and to decide whether a
// process report really comes from it.
constexpr std::string_view kServicePluginHost = "pluginhost";
constexpr std::string_view kCallEventDeliver = "pluginhost.event_deliver";
constexpr std::string_view kActionLoadMigration = "load_migration";
constexpr std::string_view kReasonLegacyDropped =
    "appmanager: dropped legacy record with unsupported runtime during restore";

constexpr std::string_view kDescList =
    "List registered apps as AppStatus entries (manifest id/name/version/runtime plus live record state), sorted by "
    "id. "
    "Read-only.";
constexpr std::string_view kDescGet =
    "Get one registered app's AppStatus by ID (manifest id/name/version/runtime plus live record state).";
constexpr std::string_view kDescComponentList =
    "List every virtual app-bundle component currently projected by the running app registry. Each descriptor includes "
    "the cardId, title, icon, declared tools, and dependencies. Use this to discover which bundles each loaded app "
    "exposes for mounting. Read-only.";
constexpr std::string_view kDescComponentGet =
    "Get a single virtual app-bundle component descriptor by cardId (app-bundle:<...>). Use it to inspect an "
    "app-exposed bundle's tools and dependencies before mounting it.";
constexpr std::string_view kDescIconNames =
    "List valid icon names for card/bundle visual fields (data.icon, data.visual.icon) with labels, keywords, and "
    "categories. Optional Query substring or Category exact filter. Use before setting icons on bundle cards or app "
    "visuals.";

constexpr std::string_view kDescPluginLoad =
    "Load a registered native plugin's artifact (native runtime only): starts the process / maps the artifact, routes "
    "its callables, and returns AppStatus. Already-live records self-heal routing; an unloaded in-process plugin "
    "stages restart_pending (activates on next host restart).";
constexpr std::string_view kDescPluginUnload =
    "Unload a registered native plugin (native runtime only): unloads the pluginhost artifact and marks the record "
    "unloaded. A failed unload lands in unload_failed and can be retried by calling again; the registration stays for "
    "plugin_load.";
// Loading native code is a change to what runs: a tool call asks first.
constexpr std::string_view kEffectMutating = "mutating";
// Directory under the actor data directory that serves as the inventory root. Each part built in
// OnInit makes its own Inventory object from this one root, so they all work on the same folder.
constexpr std::string_view kInventoryDirName = "appmanager";

// Package installs and previews.
constexpr std::string_view kEffectIrreversible = "irreversible";
constexpr std::string_view kDescInstallLocal =
    "Install an app from a local package. Path is a package folder or a .zip file; PackageData is the raw ZIP bytes "
    "(base64 in JSON) and wins over Path. A ZIP carries app.manifest.json at its root and, when the app declares "
    "schemas, app.descriptors.json (an export always carries it). When PACKAGE.sig and PACKAGE.pub are present the "
    "Ed25519 signature is checked against the recomputed canonical package hash and a changed package is refused "
    "before anything is stored or loaded; an app installed signed is replaced only by a package of the same signer. "
    "The installed app is then invocable like an app registered from a project.";
constexpr std::string_view kDescAppExport =
    "Export an app from a project folder as a signed package ZIP: app.manifest.json, the modules, the assets, "
    "app.descriptors.json and, for native runtimes, abi.json plus the single native binary, with an Ed25519 "
    "signature over the canonical package hash in PACKAGE.sig and PACKAGE.pub (base64). ProjectId is optional for "
    "agent callers: leave it empty and the host resolves the project bound to the injected CallerAgentId (as for "
    "appmanager.register_project); never copy a project id from prompt text. Returns the ZIP bytes (PackageData), "
    "the PackageHash and the base64 PublicKey; the caller stores PackageData itself (for instance through "
    "project.write). The exported ZIP installs through appmanager.install_local.";
constexpr std::string_view kDescRegistrationPreview =
    "Resolve the manifest a pending registration would install (register / register_project / install_local / "
    "content_install source), read-only: no build, load, or persistence. Used by the permission panel to show the "
    "requested host capabilities before approval.";

// 32 bytes of seed plus 32 bytes of public key. The length doubles as the test for whether a
// stored key is usable: ExportSigningKey makes a new one when the stored string has any other
// size.
constexpr std::size_t kExportKeyBytes = 64;

// Plug-in processes.
constexpr std::string_view kErrNotPluginHost = "appmanager: process reports are accepted from the plug-in host only";
// Removal and reload.
constexpr std::string_view kDescUnregister =
    "Unregister an app: stops its runtime (native artifact or script child), then removes its protocol namespace, "
    "stored package files, assets, record, view sessions, policies and app-owned agent. A failure leaves a named "
    "clean-up state (unload_failed, protocol_cleanup_pending, cleanup_pending) that retry_cleanup or the next start "
    "finishes.";
constexpr std::string_view kDescRetryCleanup =
    "Finish the removal of an app left in a clean-up state (unloading, unload_failed, protocol_cleanup_pending, "
    "cleanup_pending). Status is completed, failed (with Error), not_pending (the app is not being removed) or "
    "not_found (no record: the removal is complete).";

// Registration is for administrators and the system.
Status RequireRegistrar(std::string_view role) {
  // The system role is let through here, before the administrator check sees it. All other roles,
  // the empty one included, are left to RequireAdmin.
  if (role == policy::kRoleSystem) return {};
  return policy::RequireAdmin(role);
}

// Loads and unloads come from administrators, agents (as tools) and the
// registry's neighbours inside the program.
Status RequirePluginOperator(std::string_view role) {
  // A call that carries no role passes at once; the policy check judges the named roles only.
  if (role.empty()) return {};
  return policy::RequireAgentOrHuman(role);
}

// A fresh Ed25519 key as its 32-byte seed followed by its 32-byte public key.
Result<std::string> NewEd25519Key() {
  // The shorthand generator returns a key the caller owns, or null on failure. From here on each
  // path has to reach the free below exactly once.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return zb::Fail("key generation failed");
  std::string out(kExportKeyBytes, '\0');
  // OpenSSL reads these as the room in the buffer and writes back the length it stored, which is
  // why they are set before the calls and checked again after them.
  std::size_t seed = 32, pub = 32;
  // The seed fills bytes 0 to 31 and the public key bytes 32 to 63. The chain stops at the first
  // failure, so the public half is not asked for when the seed could not be read.
  const bool ok = EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(out.data()), &seed) == 1 &&
                  EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(out.data() + 32), &pub) == 1 &&
                  seed == 32 && pub == 32;
  // Freed before the result is judged, so the failing and the succeeding path both release the
  // key.
  EVP_PKEY_free(pkey);
  if (!ok) return zb::Fail("key export failed");
  return out;
}

// What the developer loop asks of the manager: the program's schema
// manifest, as the runtime offers it, and the installer's hand-back of an
// app to its project. The installer outlives the loop.
class DevLoopSeams final : public devloop::DevLoopHost {
 public:
  // Keeps a reference and no ownership. OnInit therefore builds the installer before this object,
  // and the installer must not be replaced while the loop may still call back.
  explicit DevLoopSeams(installer::Installer& installer) : installer_(installer) {}

  // Looks the exporter up on each call instead of keeping it, so the manifest is that of the
  // container the call runs in, and a resource offered later is still found.
  Result<std::string> ExportManifest(const wa::PureContextPtr& c) override {
    // A bare container offers none.
    std::optional<std::any> source;
    if (wa::RegistryPtr resources = c->Resources()) {
      source =
          resources->Get(wendrel::resource::Key<SystemManifestSource>{std::string(kResourceSystemManifest)}.Erased());
    }
    // The pointer form of any_cast gives null when the resource holds another type, where the
    // value form would throw. The result points into source, so source has to stay alive until the
    // function has been called.
    const SystemManifestSource* fn = source ? std::any_cast<SystemManifestSource>(&*source) : nullptr;
    // Three cases end here: no resource under the name, a resource of another type, and a
    // std::function that is empty and would throw when called.
    if (!fn || !*fn) return zb::Fail("the program's schema manifest is not available");
    return (*fn)();
  }
  std::string HandBack(const std::string& app_id, std::string_view operation) override {
    return installer_.HandBackToProject(app_id, operation);
  }

 private:
  installer::Installer& installer_;
};

}  // namespace

// State ---------------------------------------------------------------------

Status Actor::Impl::OpenStore() {
  // Each part is opened once and then kept, so the method can be called before every load and
  // save. If the store opens and the vault fails, the next call keeps the store and tries just the
  // vault again. The shown callers hold save_mu, which is what protects these three fields.
  if (!store) {
    // A store that was already opened by whoever built the options wins over opening one from the
    // configuration.
    if (options.opened) {
      store = options.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> s = persist::New(options.store);
      if (!s) return zb::Fail(s.error());
      store = *s;
    }
  }
  if (!vault) {
    Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options.key_file);
    if (!v) return zb::Fail(v.error());
    vault = *v;
  }
  // The document is addressed by the actor id, so it can't be made before OnInit has set one.
  // Returning success without a document is possible, and callers have to test doc themselves.
  if (!doc && !actor_id.empty()) {
    doc = std::make_unique<persist::document::Document>(std::string(kServiceName), store, actor_id);
  }
  return {};
}

// Builds the handle afresh from the store's base path. With a base of /data and an actor id of a1
// the assets lie in /data/a1/assets; when the store has no base path, or the actor no id, the
// handle is made with an empty path.
state::AssetStore Actor::Impl::AssetStoreOf(const std::shared_ptr<persist::Persist>& s) const {
  const persist::BasePather* bp = persist::As<persist::BasePather>(s);
  // No folder, no side store: a relative path would land wherever the
  // process happens to run.
  const std::string base = bp ? bp->BasePath() : std::string();
  if (base.empty() || actor_id.empty()) return state::AssetStore({});
  return state::AssetStore((std::filesystem::path(base) / actor_id / "assets").string());
}

// Writes the whole document from a snapshot. An override takes the place of the live table in what
// is written and leaves memory alone, so a caller can store a changed table before making it live.
// Must not be entered with mu held: the order is save_mu first, then mu.
Status Actor::Impl::SaveState(const state::ManifestTable* apps_override, const state::RecordTable* records_override) {
  // Held from the snapshot to the end of the write. Two saves thus reach the store in the order of
  // their snapshots, and an older state cannot overwrite a newer one.
  std::lock_guard order(save_mu);
  if (Status st = OpenStore(); !st) return st;
  if (!doc) return zb::Fail("appmanager: no document before the actor has its id");
  // Refused before the assets beside it are written, too.
  if (Status st = doc->MayWrite(); !st) return st;
  state::Tables t;
  {
    // Held for the copying alone. Sealing and disk work run on the copies afterwards, so calls
    // that need the tables do not wait for the write.
    std::lock_guard lk(mu);
    t.apps = apps_override ? *apps_override : apps;
    t.records = records_override ? *records_override : records;
    t.audit = audit.Ordered();
    t.pending_reloads = pending_reloads;
    t.generated_manifests = generated_manifests;
    t.export_sig_key = export_sig_key;
    // Noted under the same hold as the copy of the ring. Were the mutex released in between, a
    // record added there would count as written without being in the snapshot.
    audit.Written();
  }
  // Comes before sealing because sealing consumes the tables. It is given the copies in t, so the
  // live records keep their contents, and a failure here leaves the stored document as it was.
  if (Status st = AssetStoreOf(store).Offload(t.records, t.pending_reloads); !st) return st;
  Result<state::Document> sealed = state::SealTables(std::move(t), *vault);
  if (!sealed) return zb::Fail(sealed.error());
  return doc->Save(persist::ConstValueRef::Of(*sealed));
}

// Replaces the live tables with the stored ones. Every failure returns before the first
// assignment, so a failed load leaves memory unchanged. OnInit passes for_init to put off reading
// the assets, because it first purges records and then reads the assets itself.
Status Actor::Impl::LoadDocument(const state::WarnSink& warn, bool for_init) {
  std::shared_ptr<persist::Persist> s;
  state::Document loaded;
  {
    // Taken so that the document is not read while a save is writing it. It is released before mu
    // is taken below, which keeps opening the sealed content outside both locks.
    std::lock_guard order(save_mu);
    if (Status st = OpenStore(); !st) return st;
    if (!doc) return zb::Fail("appmanager: no document before the actor has its id");
    s = store;
    // Unreadable is the one outcome treated as an error. With any other, the load goes on with
    // whatever loaded holds, which is a default document if nothing was filled in.
    if (doc->Load(persist::ValueRef::Of(loaded), {}) == persist::document::Outcome::kUnreadable) {
      return zb::Fail(*doc->Unreadable());
    }
  }
  state::Tables t = state::OpenDocument(std::move(loaded), *vault);
  const state::AssetStore assets = AssetStoreOf(s);
  // All tables change under one hold, so a reader sees either the old set or the new one and never
  // records of one beside apps of the other.
  std::lock_guard lk(mu);
  apps = std::move(t.apps);
  records = std::move(t.records);
  audit.Replace(std::move(t.audit));
  pending_reloads = std::move(t.pending_reloads);
  generated_manifests = std::move(t.generated_manifests);
  export_sig_key = std::move(t.export_sig_key);
  // The projected app component reports this number as its change counter. Code that changes apps
  // has to raise it, or the projection has no sign that its copy is out of date.
  ++apps_revision;
  if (!for_init) assets.Rehydrate(records, pending_reloads, warn);
  return {};
}

// Adds one record to the ring and, when the ring reports a filled batch, arranges a write. Takes
// mu itself. Before OnStart there is no context to queue on, so the write then happens within this
// call.
void Actor::Impl::RecordAudit(appbinding::AuditRecord record) {
  bool save = false;
  // Read before the mutex, which every invocation takes, and only for a
  // record that has no time yet (a dispatched call's record has its own).
  const zb::Time now = record.Time.IsZero() ? zb::Time::Now() : zb::Time();
  {
    std::lock_guard lk(mu);
    // The returned flag says whether a write is due. The save itself waits until mu is released,
    // since SaveState takes save_mu before mu.
    save = audit.Append(std::move(record), now);
  }
  if (!save) return;
  // Nobody is told that an audit record is stored, and a stop writes the
  // document whole: the batch's write is queued for the audit lane rather
  // than paid by the call that happened to fill it (a whole-document write
  // and its sync, tens of milliseconds, which every concurrent invocation
  // would otherwise see in its tail).
  // Each write carries the whole ring (up to 10,000 records): under a
  // steady stream of invocations, writing it every 64 calls cost more CPU
  // than the apps answering them, so batches filled within a second of the
  // last write wait for the second's end and go together.
  if (audit_flush_queued.exchange(true)) return;
  // Without a context, or when queueing fails, control falls through to the write at the end. The
  // queued flag is already set at that point, and it is FlushAudit that clears it; returning
  // without either step would block all later audit writes.
  if (ctx) {
    using Clock = std::chrono::steady_clock;
    // The time of the last write is kept as steady-clock nanoseconds in an atomic, so it can be
    // read here without a lock, and a change of the wall clock does not disturb the spacing.
    const auto since = Clock::now().time_since_epoch() - std::chrono::nanoseconds(audit_flushed_at.load());
    // If the last write began 300 ms ago, the wait is 700 ms; if it began 1.4 s ago, the wait is
    // zero. A zero wait still goes through the queue, so the write leaves the caller's path either
    // way.
    const auto wait = since >= kAuditFlushEvery ? Clock::duration::zero() : kAuditFlushEvery - since;
    if (Status st =
            ctx->After(std::chrono::duration_cast<wendrel::concurrency::Duration>(wait), kCallAuditFlush, zs::Any());
        st) {
      return;
    }
  }
  FlushAudit();
}

// Runs as the internal call on the audit lane, or directly from RecordAudit when nothing could be
// queued. The write covers the whole document, not just the ring.
void Actor::Impl::FlushAudit() {
  // Cleared before the snapshot is taken. A batch that fills during the write can then queue the
  // next one; cleared afterwards, that batch would find the flag set and its write would be
  // skipped.
  audit_flush_queued.store(false);
  // Stamped before the save, so the one-second spacing counts from the start of a write. A write
  // that takes 400 ms leaves 600 ms of waiting for the next.
  audit_flushed_at.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  if (Status st = SaveState(); !st && log) {
    log->Error("appmanager: persist audit records failed", {"error", st.error().Text()});
  }
}

// Records a lifecycle step as an allowed action, with the step's name in the Callable field. The
// time is left unset, and RecordAudit fills it in.
void Actor::Impl::AuditLifecycle(const std::string& app_id, std::string_view action, std::string reason) {
  appbinding::AuditRecord r;
  {
    std::lock_guard lk(mu);
    // The runtime comes from the live table and stays empty for an app that is not there. A caller
    // that removes an app and wants its runtime in the record has to audit before erasing the
    // entry.
    if (auto it = apps.find(app_id); it != apps.end()) r.Runtime = it->second.Runtime;
  }
  r.AppID = app_id;
  r.Callable = action;
  r.Allowed = true;
  r.Reason = std::move(reason);
  // Called after the block above has released mu, because RecordAudit locks it again.
  RecordAudit(std::move(r));
}

// Removal and reload ---------------------------------------------------------

void Actor::Impl::DropAppSessionsLocked(const std::string& app_id) {
  // Takes no lock of its own; the caller is expected to hold the one that guards the sessions.
  // Before OnInit has built access there are no sessions to drop.
  if (access) access->DropSessionsLocked(app_id);
}

void Actor::Impl::RemoveAppAssetDir(const std::string& app_id) {
  std::shared_ptr<persist::Persist> s;
  {
    // The pointer is copied under save_mu, which guards the opening of the store, and the files
    // are removed after its release, so a slow deletion does not hold up a save. If no store was
    // ever opened, nothing is done.
    std::lock_guard order(save_mu);
    s = store;
  }
  if (s) AssetStoreOf(s).RemoveApp(app_id);
}

void Actor::Impl::StampCaller(const wa::PureContextPtr& c, const std::string& agent_id,
                              appbinding::AuditRecord& record) {
  // The three empty arguments leave the identity to be worked out from the context and the agent
  // id alone.
  CallerIdentity who = ResolveCallerWorkspace(c, agent_id, "", "", "");
  // These three fields are overwritten whatever the record held before; the rest of the record is
  // left as the caller filled it.
  record.AgentID = std::move(who.AgentID);
  record.Role = std::move(who.Role);
  record.ProjectID = std::move(who.ProjectID);
}

// Joins the two ids with a zero byte, so different pairs cannot run together. Without it, "ab"
// with "c" and "a" with "bc" would both give "abc". The length is that of both ids plus one.
std::string FreeAgentKey(std::string_view app_id, std::string_view agent_id) {
  std::string key(app_id);
  key.push_back('\0');
  key += agent_id;
  return key;
}

// Copies the app's free-agent rules into the policy table. Takes no lock; OnInit calls it with mu
// held. A manifest without such a binding changes nothing here, so a policy left from an earlier
// manifest is removed through UnbindFreeAgentPolicy and not by binding the new one.
void Actor::Impl::BindFreeAgentPolicy(const domain::AppManifest& manifest) {
  if (!manifest.AgentBinding || !manifest.AgentBinding->FreeAgent) return;
  const domain::FreeAgentBinding& fa = *manifest.AgentBinding->FreeAgent;
  appbinding::FreeAgentPolicy p;
  p.AllowCreate = fa.AllowCreate;
  p.AllowSwitch = fa.AllowSwitch;
  p.AllowMessage = fa.AllowMessage;
  p.AgentKinds = std::set<std::string>(fa.AgentKinds.begin(), fa.AgentKinds.end());
  // The policy is stored under the agent id "*", one entry for each app. Binding the same app
  // again replaces the entry, so a repeated call does no harm.
  free_agent.insert_or_assign(FreeAgentKey(manifest.ID, "*"), std::move(p));
}

// Has to be given the manifest that was bound. With one that has no free-agent binding it returns
// early, and the entry made from the older manifest stays.
void Actor::Impl::UnbindFreeAgentPolicy(const domain::AppManifest& manifest) {
  if (!manifest.AgentBinding || !manifest.AgentBinding->FreeAgent) return;
  free_agent.erase(FreeAgentKey(manifest.ID, "*"));
}

// Returns the signing key for exports and makes it on first use. The key is generated outside mu,
// so other calls are not held up, and the table is checked a second time before storing.
Result<std::string> Actor::Impl::ExportSigningKey() {
  {
    std::lock_guard lk(mu);
    if (export_sig_key.size() == kExportKeyBytes) return export_sig_key;
  }
  Result<std::string> made = NewEd25519Key();
  if (!made)
    return zb::Fail(zb::Wrapf(made.error(), "appmanager: generate export signing key: {}", made.error().Text()));
  std::string key;
  {
    std::lock_guard lk(mu);
    // Another call may have made one meanwhile: the first stored wins.
    if (export_sig_key.size() != kExportKeyBytes) export_sig_key = std::move(*made);
    // Read back from the shared field and not from the key made here. Two calls racing on first
    // use both return the one that was stored, and the loser's key is dropped.
    key = export_sig_key;
  }
  // A failed write is logged and the key is still returned, so the export goes on with the key
  // held in memory. The save stands outside the block above because it takes mu itself.
  if (Status st = SaveState(); !st && log)
    log->Error("appmanager: persist export signing key failed", {"error", st.error().Text()});
  return key;
}

// Returns a copy of the manifest whose permissions are the expanded ones; the caller's manifest is
// not changed. If the expansion fails the whole call fails, so nobody goes on with a partly
// expanded list.
Result<domain::AppManifest> Actor::Impl::LoadAuthManifest(const domain::AppManifest& manifest) {
  Result<std::vector<std::string>> expanded;
  {
    std::lock_guard lk(mu);
    // Expansion reads the records table, hence the lock. The copy of the manifest is made after
    // the release.
    expanded = security::ExpandBundlePermissions(records, manifest);
  }
  if (!expanded) return zb::Fail(expanded.error());
  domain::AppManifest out = manifest;
  out.Permissions = std::move(*expanded);
  return out;
}

// Serialises operations on one app and lets different apps proceed side by side. The returned
// function is the sole way to unlock: dropping it without calling it leaves the app locked. Taking
// the same app twice in one operation waits for ever, since a semaphore does not know its owner.
std::function<void()> Actor::Impl::LockApp(const std::string& app_id) {
  std::shared_ptr<std::binary_semaphore> lock;
  {
    std::lock_guard lk(app_locks_mu);
    // The map is locked just long enough to find or make the entry. Waiting for the semaphore
    // happens after its release, or one busy app would block the locking of all others.
    std::shared_ptr<std::binary_semaphore>& slot = app_locks[app_id];
    if (!slot) slot = std::make_shared<std::binary_semaphore>(1);
    // A shared pointer of its own, held on by the returned function too, so the semaphore outlives
    // the map entry if that goes away while someone waits or holds it.
    lock = slot;
  }
  // The free case is tried first, so the blocking scope is entered just when there is someone to
  // wait for. A try may also fail for no reason, and the acquire below covers that.
  if (!lock->try_acquire()) {
    // Waiting for another operation on the app: the runner lends a thread
    // to queued work meanwhile.
    wendrel::concurrency::BlockingScope blocking;
    lock->acquire();
  }
  // Makes a repeated call of the release harmless. Releasing a binary semaphore that already
  // stands at one breaks its precondition, and it would let two operations in at once. A
  // semaphore, unlike a mutex, may also be released from another thread than the one that took it.
  auto once = std::make_shared<std::once_flag>();
  return [lock, once] { std::call_once(*once, [&] { lock->release(); }); };
}

// Events --------------------------------------------------------------------

void Actor::Impl::EmitLifecycleEvent(const wa::PureContextPtr& c, std::string kind, const std::string& app_id,
                                     std::string runtime, std::string state, std::string version,
                                     std::int64_t generation, std::string error) {
  domain::AppLifecycleEvent ev;
  ev.Kind = std::move(kind);
  ev.ID = app_id;
  ev.Runtime = std::move(runtime);
  ev.State = std::move(state);
  ev.Version = std::move(version);
  ev.Generation = generation;
  ev.Error = std::move(error);
  // Without a context there is nowhere to publish, so callers may pass null and the event is
  // dropped.
  if (!c) return;
  (void)c->EmitEvent(kEventAppLifecycle, ev);
  // The plug-in host is told after the program's own subscribers. Neither step reports a failure,
  // so a lifecycle change does not fail because its event could not be delivered.
  ForwardHostEvent(c, kEventAppLifecycle, ev);
}

// Needs a context, unlike EmitLifecycleEvent. The status is that of publishing inside the program.
Status Actor::Impl::EmitAppEvent(const wa::PureContextPtr& c, const std::string& app_id, std::string event,
                                 zs::Bytes payload, std::string sender) {
  domain::AppEventMessage msg;
  msg.ID = app_id;
  msg.Event = std::move(event);
  msg.Payload = std::move(payload);
  msg.Sender = std::move(sender);
  Status published = c->EmitEvent(kEventAppEvent, msg);
  // Forwarded even when the publishing above failed, and its own outcome does not enter the
  // returned status.
  ForwardHostEvent(c, kEventAppEvent, msg);
  return published;
}

// Best effort: a value that cannot be turned into JSON or a host that is not there ends the
// forwarding without a word.
void Actor::Impl::ForwardHostEvent(const wa::PureContextPtr& c, std::string_view kind, const zs::Any& value) {
  Result<std::string> json = zarvo::transport::MarshalJSON(value);
  if (!json) return;
  wa::RefPtr host = c->LookupService(kServicePluginHost);
  if (!host) return;
  domain::PluginEventDeliverReq req;
  req.Kind = kind;
  req.Payload = std::move(*json);
  // One way: the host answers nobody waits for.
  if (Result<wa::CallPtr> call = host->Invoke(c->Lifecycle(), kCallEventDeliver, req); call && *call)
    (void)(*call)->Close();
}

// The actor -----------------------------------------------------------------

Options OptionsFromConfig(lifecycle::ScriptAppFactory script_apps) {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  o.script_apps = std::move(script_apps);
  o.inventory_root = (std::filesystem::path(config::ActorDataDir()) / kInventoryDirName).string();
  o.ensure_builtin_apps = true;
  return o;
}

Status Actor::Impl::Save() { return SaveState(); }

// The state sits behind a shared pointer because the handlers registered in OnStart each keep a
// copy, so it stays alive as long as any of them does.
Actor::Actor(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor(lifecycle::ScriptAppFactory script_apps) {
  return std::make_shared<Actor>(OptionsFromConfig(std::move(script_apps)));
}

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  Impl& s = *impl_;
  // Set before everything else: the document's address and the asset folder both depend on it, and
  // the load further down fails if it is empty.
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // Built first, because the installer, the removal, the reloads and the developer loop all hold a
  // reference to it.
  s.lifecycle = std::make_unique<lifecycle::Lifecycle>(s, StatusFromRecord, s.options.script_apps,
                                                       packages::Inventory(s.options.inventory_root));
  // The key callback captures a plain pointer. The state owns the installer, so a shared pointer
  // here would be a cycle that keeps both alive for good.
  s.installer = std::make_unique<installer::Installer>(s, *s.lifecycle, packages::Inventory(s.options.inventory_root),
                                                       [impl = &s] { return impl->ExportSigningKey(); });
  s.removal = std::make_unique<lifecycle::Removal>(s, *s.lifecycle, packages::Inventory(s.options.inventory_root));
  s.reloads = std::make_unique<lifecycle::Reloads>(s, *s.lifecycle, packages::Inventory(s.options.inventory_root));
  devloop::DevLoopOptions dev;
  // Needs the installer, and the loop below also needs the reloads, so both are made above.
  dev.host = std::make_shared<DevLoopSeams>(*s.installer);
  dev.inventory = packages::Inventory(s.options.inventory_root);
  dev.tidy = s.options.dev_generate_tidy;
  s.devloop = std::make_shared<devloop::DevLoop>(s, *s.lifecycle, *s.reloads, s.generated_manifests, std::move(dev));
  s.log = ctx->Logger();
  // Drawn anew at each start and not put into the stored document by SaveState, so whatever is
  // bound to the key ends with the process. It has to be filled before access is built from it.
  s.session_key.assign(kSessionKeyBytes, '\0');
  // RAND_bytes returns 1 on success. On any other result the start fails, since the buffer may
  // still hold the zeros it was filled with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.session_key.data()), static_cast<int>(kSessionKeyBytes)) != 1) {
    return zb::Fail("appmanager: generate session key: random source failed");
  }
  {
    Impl* self = &s;
    s.access = std::make_shared<access::Access>(
        s, s.session_key,
        [self](const wa::PureContextPtr& c, const std::string& app, std::string event, zs::Bytes payload,
               std::string sender) {
          return self->EmitAppEvent(c, app, std::move(event), std::move(payload), std::move(sender));
        },
        [self](const std::function<bool(const appbinding::AuditRecord&)>& visit) {
          // The visitor runs with mu held, so it must not call back into anything that locks mu,
          // RecordAudit included.
          std::lock_guard lk(self->mu);
          self->audit.VisitNewestFirst(visit);
        });
  }
  {
    std::lock_guard order(s.save_mu);
    // Opened apart from the load so that the two failures differ: a store or vault that cannot be
    // opened fails the start, while a document that cannot be read leaves the manager up and
    // marked failed.
    if (Status st = s.OpenStore(); !st) return st;
  }
  // Starting empty would drop every app at the first write: the manager
  // stays up failed, each call answering the cause, and restores nothing.
  if (Status st = s.LoadDocument({}, true); !st) {
    if (s.log) s.log->Error("appmanager: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  // Read: the stop writes the document, with the audit records that wait
  // for their batch.
  s.state_loaded.store(true);

  std::size_t dropped = 0;
  std::vector<std::pair<std::string, std::string>> dropped_apps;  // id, runtime
  std::vector<std::string> cleared;
  {
    std::lock_guard lk(s.mu);
    for (auto it = s.records.begin(); it != s.records.end();) {
      const std::string& id = it->first;
      state::AppRecord& r = it->second;
      // A record whose runtime this program cannot run is removed from all three tables. Id and
      // runtime are copied first, because erasing the record destroys the strings that id and r
      // refer to.
      if (!state::IsSupportedRuntime(r.Manifest.Runtime)) {
        dropped_apps.emplace_back(id, r.Manifest.Runtime);
        s.apps.erase(id);
        s.children.erase(id);
        it = s.records.erase(it);
        ++dropped;
        continue;
      }
      s.BindFreeAgentPolicy(r.Manifest);
      // The map from app to child actor is not part of the loaded document and is rebuilt here
      // from the records.
      if (!r.ActorID.empty()) s.children[id] = r.ActorID;
      // An unload that waited for a restart is complete once the process has started anew, so the
      // app counts as stopped. This change alone causes no write; until a later save it would
      // simply be made again at the next start.
      if (r.State == state::kStateUnloadPending) {
        r.State = state::kStateStopped;
        r.Error.clear();
        cleared.push_back(id);
      }
      ++it;
    }
    // Added to the ring directly, since RecordAudit would lock mu again. The returned flag is
    // ignored because any dropped app leads to the save below.
    for (const auto& [id, runtime] : dropped_apps) {
      appbinding::AuditRecord a;
      a.Time = zb::Time::Now();
      a.AppID = id;
      a.Runtime = runtime;
      a.Callable = kActionLoadMigration;
      a.Allowed = true;
      a.Reason = kReasonLegacyDropped;
      (void)s.audit.Append(std::move(a), zb::Time::Now());
    }
  }
  for (const auto& [id, runtime] : dropped_apps) {
    s.log->Info("appmanager: dropped legacy app record with unsupported runtime", {"app", id, "runtime", runtime});
  }
  for (const std::string& id : cleared) s.log->Info("appmanager: unload-pending cleared by host restart", {"app", id});
  // Makes the purge lasting together with its audit records. A failure is logged and the start
  // goes on; if no later save succeeds, the old records come back at the next start and are
  // dropped again.
  if (dropped > 0) {
    if (Status st = s.SaveState(); !st)
      s.log->Error("appmanager: persist legacy record purge failed", {"error", st.error().Text()});
  }
  std::shared_ptr<persist::Persist> store;
  {
    std::lock_guard order(s.save_mu);
    store = s.store;
  }
  const wa::LoggerPtr log = s.log;
  // Called by Rehydrate while mu is held, so it may log but must not touch the registry. It holds
  // its own copy of the logger, and the error field is left out when there is no error text.
  const state::WarnSink warn = [log](std::string_view message, std::string_view app, std::string_view asset,
                                     std::string_view error) {
    if (error.empty()) {
      log->Warn(message, {"app", std::string(app), "asset", std::string(asset)});
    } else {
      log->Warn(message, {"app", std::string(app), "asset", std::string(asset), "error", std::string(error)});
    }
  };
  const state::AssetStore assets = s.AssetStoreOf(store);
  std::lock_guard lk(s.mu);
  // Comes after the purge, so no asset is read back for an app that was just dropped.
  assets.Rehydrate(s.records, s.pending_reloads, warn);
  return {};
}

// Registers all that can be called or listened to, then exposes the service and restores the apps.
// The first registration that fails ends the start with its error. Everything it uses, such as
// access and devloop, was built by OnInit.
Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  const std::shared_ptr<Impl> s = impl_;
  s->log = ctx->Logger();
  // From here on RecordAudit can queue its writes instead of performing them within the call.
  s->ctx = ctx;
  (void)bundles::IconCatalogue();  // a broken catalogue stops the program here
  if (wa::RegistryPtr resources = ctx->Resources()) s->protocol = protocol::PublishedManager(*resources);
  // Both loops have to exist before the registrations below that name them in WithLoop.
  if (Status st = ctx->RegisterLoop(kOpsLoop, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "appmanager: register ops loop: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterLoop(kAuditLoop, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "appmanager: register audit loop: {}", st.error().Text()));
  }
  // Internal, and bound to the audit lane, so a long document write delays neither the owner lane
  // nor the operations loop.
  if (Status st = ctx->Register(kCallAuditFlush, [s](const wa::ContextPtr&) { s->FlushAudit(); },
                                {wa::WithVisibility(wa::kVisibilityInternal), wa::WithLoop(std::string(kAuditLoop))});
      !st) {
    return st;
  }
  // Common options for the queries. An empty description is left out, and the "none" effect is
  // added only on request.
  const auto pub = [](std::string_view desc, bool effect_none = false) {
    // Every query answers from memory under a brief lock.
    wa::RegisterOptions o{wa::WithVisibility(wa::kVisibilityPublic), wa::Brief()};
    if (!desc.empty()) o.push_back(wa::WithDescription(std::string(desc)));
    if (effect_none) o.push_back(wa::WithEffect("none"));
    return o;
  };
  struct Row {
    std::string_view call_id;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallList, [s](const wa::PureContextPtr&, domain::AppManagerListReq) { return s->List(); },
       pub(kDescList, true)},
      {kCallGet, [s](const wa::PureContextPtr&, domain::AppManagerGetReq r) { return s->Get(r.ID); },
       pub(kDescGet, true)},
      {kCallComponentList,
       [s](const wa::PureContextPtr&, domain::AppManagerComponentListReq) {
         return domain::AppManagerComponentListResp{.Items = s->AppBundleDescriptors()};
       },
       pub(kDescComponentList, true)},
      {kCallComponentGet,
       [s](const wa::PureContextPtr&, domain::AppManagerComponentGetReq r) { return s->ComponentGet(r.CardID); },
       pub(kDescComponentGet, true)},
      {kCallIconNames,
       [](const wa::PureContextPtr&, domain::AppManagerIconNamesReq r) {
         return domain::AppManagerIconNamesResp{.Items = bundles::IconNames(r.Query, r.Category)};
       },
       pub(kDescIconNames, true)},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  // Registration runs on the owner lane, one at a time; loads and unloads
  // on the operations loop, where they wait for the plug-in host.
  const Row lifecycle_rows[] = {
      {kCallRegister,
       [s](const wa::PureContextPtr& c, domain::AppManagerRegisterReq r) -> Result<domain::AppStatus> {
         // The role is checked inside the handler as well as through the visibility in the table,
         // so the call is refused before the lifecycle is touched.
         if (Status st = RequireRegistrar(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         return s->lifecycle->Register(c, false, r);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin)}},
      {kCallPluginLoad,
       [s](const wa::PureContextPtr& c, domain::AppManagerPluginLoadReq r) -> Result<domain::AppManagerPluginLoadResp> {
         if (Status st = RequirePluginOperator(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         Result<domain::AppStatus> got = s->lifecycle->PluginLoad(c, r.ID);
         if (!got) return zb::Fail(got.error());
         return domain::AppManagerPluginLoadResp{.Status = std::move(*got)};
       },
       {wa::WithVisibility(wa::kVisibilityPublic), wa::WithLoop(std::string(kOpsLoop)),
        wa::WithEffect(std::string(kEffectIrreversible)), wa::WithDescription(std::string(kDescPluginLoad))}},
      {kCallPluginUnload,
       [s](const wa::PureContextPtr& c,
           domain::AppManagerPluginUnloadReq r) -> Result<domain::AppManagerPluginUnloadResp> {
         if (Status st = RequirePluginOperator(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         Result<domain::AppStatus> got = s->lifecycle->PluginUnload(c, r.ID);
         if (!got) return zb::Fail(got.error());
         return domain::AppManagerPluginUnloadResp{.Status = std::move(*got)};
       },
       {wa::WithVisibility(wa::kVisibilityPublic), wa::WithLoop(std::string(kOpsLoop)),
        wa::WithEffect(std::string(kEffectIrreversible)), wa::WithDescription(std::string(kDescPluginUnload))}},
  };
  for (const Row& r : lifecycle_rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  // Removal runs on the owner lane beside registration; a reload on the
  // operations loop, where it waits for the app's runtime.
  const Row removal_rows[] = {
      {kCallUnregister,
       [s](const wa::PureContextPtr& c, domain::AppManagerUnregisterReq r) -> Status {
         if (Status st = RequireRegistrar(c->Identity().Role.Text()); !st) return st;
         return s->removal->Unregister(c, r.ID);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect(std::string(kEffectIrreversible)),
        wa::WithDescription(std::string(kDescUnregister))}},
      {kCallRetryCleanup,
       [s](const wa::PureContextPtr& c,
           domain::AppManagerRetryCleanupReq r) -> Result<domain::AppManagerRetryCleanupResp> {
         // Open to agents as well as administrators, unlike the removal itself, which asks for a
         // registrar.
         if (Status st = RequirePluginOperator(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         // Two answers come back in one value. A failed Result becomes a call error; otherwise
         // Reply goes out as it stands, whatever status it carries.
         lifecycle::Removal::RetryOutcome got = s->removal->RetryCleanup(c, r.ID);
         if (!got.Result) return zb::Fail(got.Result.error());
         return got.Reply;
       },
       {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(kEffectIrreversible)),
        wa::WithDescription(std::string(kDescRetryCleanup))}},
      {kCallReload,
       [s](const wa::PureContextPtr& c, domain::AppManagerReloadReq r) -> Result<domain::AppManagerReloadResp> {
         if (Status st = RequireRegistrar(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         return lifecycle::HandleReload(*s->reloads, c, r);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kOpsLoop))}},
  };
  for (const Row& r : removal_rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  // Installs, previews, project packages and exports run on the operations
  // loop, where they wait for the plug-in host, the projects and the store.
  // All but the preview are the registrar's; a preview only reads and
  // answers agents too.
  const Row package_rows[] = {
      {kCallInstallLocal,
       [s](const wa::PureContextPtr& c,
           domain::AppManagerInstallLocalReq r) -> Result<domain::AppManagerInstallLocalResp> {
         if (Status st = RequireRegistrar(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         return s->installer->InstallLocal(c, r);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kOpsLoop)),
        wa::WithEffect(std::string(kEffectIrreversible)), wa::WithDescription(std::string(kDescInstallLocal))}},
      {kCallRegistrationPreview,
       [s](const wa::PureContextPtr& c,
           domain::AppManagerRegistrationPreviewReq r) -> Result<domain::AppManagerRegistrationPreviewResp> {
         if (Status st = RequirePluginOperator(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         return s->installer->RegistrationPreview(c, r);
       },
       {wa::WithVisibility(wa::kVisibilityPublic), wa::WithLoop(std::string(kOpsLoop)), wa::WithEffect("none"),
        wa::WithDescription(std::string(kDescRegistrationPreview))}},
      {kCallProjectPackage,
       [s](const wa::PureContextPtr& c,
           domain::AppManagerProjectPackageReq r) -> Result<domain::AppManagerProjectPackageResp> {
         if (Status st = RequireRegistrar(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         return s->installer->ProjectPackage(c, r);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kOpsLoop))}},
      {kCallAppExport,
       [s](const wa::PureContextPtr& c, domain::AppManagerAppExportReq r) -> Result<domain::AppManagerAppExportResp> {
         if (Status st = RequireRegistrar(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
         return s->installer->AppExport(c, r);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kOpsLoop)),
        wa::WithEffect(std::string(kEffectIrreversible)), wa::WithDescription(std::string(kDescAppExport))}},
  };
  for (const Row& r : package_rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  if (Status st = s->access->Register(ctx); !st) return st;
  // Views opened for agents, a panel's topology, and free-agent actions.
  if (Status st = access::RegisterAgentCalls(s, ctx); !st) return st;
  // Plug-in process reports and the host's online notice come from the
  // plug-in host alone: a report moves a panel route, so a report from any
  // other actor is refused.
  const auto from_host = [](const wa::PureContextPtr& c) -> Status {
    const wa::RefPtr host = c->LookupService(kServicePluginHost);
    const wa::RefPtr from = c->Caller();
    if (host && from && host->ID() == from->ID()) return {};
    return zb::Fail(std::string(kErrNotPluginHost));
  };
  const Row process_rows[] = {
      {kCallReportProcessState,
       [s, from_host](const wa::PureContextPtr& c, domain::AppManagerReportProcessStateReq r) -> Status {
         if (Status st = from_host(c); !st) return st;
         return s->lifecycle->ReportProcessState(c, r);
       },
       {wa::WithVisibility(wa::kVisibilityInternal), wa::WithEffect("none")}},
      {kCallPluginhostOnline,
       [s, from_host](const wa::PureContextPtr& c, domain::AppManagerPluginhostOnlineReq) -> Status {
         if (Status st = from_host(c); !st) return st;
         return s->lifecycle->PluginhostOnline(c);
       },
       {wa::WithVisibility(wa::kVisibilityInternal), wa::WithEffect("none")}},
  };
  for (const Row& r : process_rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  if (Status st = s->devloop->Register(ctx, s); !st) return st;
  const wa::RegisterOptions event_options{wa::WithVisibility(wa::kVisibilityPublic)};
  if (Status st = ctx->RegisterEventKind(kEventAppLifecycle, domain::AppLifecycleEvent{}, event_options); !st)
    return st;
  if (Status st = ctx->RegisterEventKind(kEventAppEvent, domain::AppEventMessage{}, event_options); !st) return st;
  // Exposed once all calls and event kinds are in place, so a caller that finds the service by
  // name finds it complete.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "appmanager: expose service: {}", st.error().Text()));
  }
  // Last, because restoring apps may need the calls, events and service set up above. It is
  // skipped when OnInit could not read the document and there is nothing to restore.
  if (s->state_loaded.load()) s->RunRestoreSequence(ctx);
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // If the document was never read, the tables in memory are empty, and saving them would replace
  // the stored apps with nothing.
  if (impl_->state_loaded.load()) {
    // What the final save could not write is reported as the program exits.
    if (Status st = persist::NoteFinalSave(kServiceName, impl_->SaveState()); !st) return st;
  }
  // A queued audit write that the stop overtook is covered by the write above.
  impl_->audit_flush_queued.store(false);
  return Host::OnStop(ctx);
}

Status Actor::Load() {
  // Unlike the load in OnInit this one also reads the assets back. The flag set after it allows
  // the final save, so a manager whose first read failed can store its state again once a later
  // load succeeds.
  if (Status st = impl_->LoadDocument({}, false); !st) return st;
  impl_->state_loaded.store(true);
  return {};
}

Status Actor::Save() { return impl_->SaveState(); }

// Declares what the projection may read. The callbacks take no lock; they rely on ReadComponents
// holding mu around them. Each keeps the state alive through its copy of the pointer, which also
// keeps the address of apps valid.
std::vector<wendrel::projection::DeclaredComponent> Actor::Components() {
  namespace wp = wendrel::projection;
  const std::shared_ptr<Impl> s = impl_;
  wp::DeclaredComponent apps =
      wp::DeclareValue(std::string(kComponentApps), wa::kVisibilityAdmin, &s->apps, [s] { return s->apps_revision; });
  wp::DeclaredComponent audit{.Name = std::string(kComponentAuditRecords),
                              .Visibility = wa::kVisibilityAdmin,
                              .Snapshot = [s]() -> Result<zs::Any> {
                                // The ring is laid out as a plain list first, so the projected
                                // value has the declared vector type and not the ring's inner
                                // layout.
                                const std::vector<appbinding::AuditRecord> ordered = s->audit.Ordered();
                                return wp::SnapshotValue(zs::TypeOf<std::vector<appbinding::AuditRecord>>(), &ordered);
                              },
                              .Changes = [s] { return static_cast<std::uint64_t>(s->audit.Revision()); },
                              .Type = zs::TypeOf<std::vector<appbinding::AuditRecord>>()};
  return {std::move(apps), std::move(audit)};
}

// Runs the whole read under mu, so the app table and the audit ring come from the same moment. The
// function passed in must not lock mu itself and should be short, because every invocation needs
// this mutex for its audit record.
void Actor::ReadComponents(const std::function<void()>& read) {
  std::lock_guard lk(impl_->mu);
  read();
}

}  // namespace quillnest::appmanager
