/*
 * Runs one packaged script app as an actor that keeps its package and state in a stored document.
 * Initialisation opens the store, lets a stored document replace the construction values,
 * registers the schemas and builds a runtime; the handlers then invoke callables, read or change
 * the state, and reload the package. Scripts come back into the actor through the host functions
 * that their capabilities grant. mu_ guards the fields in memory and save_mu_ the store; where
 * both are held, save_mu_ is taken first. Neither is held while a script is loaded or called,
 * because its host functions take them.
 */
#include "pkg/actor/zarvoapp/zarvoapp.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/zarvoapp/errors.h"
#include "pkg/actor/zarvoapp/payload.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/persist/unsaved.h"
#include "pkg/zarvobridge/bridge.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/relay.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/schema/describe.h"
#include "zarvo/script/runtime.h"
#include "zarvo/transport/json.h"

namespace quillnest::zarvoapp {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace script = zarvo::script;

ZARVO_RECORD_DEFINE(Document, "zarvoapp", ZARVO_FIELD(Manifest, "Manifest", R"(json:"manifest")"),
                    ZARVO_FIELD(Hash, "Hash", R"(json:"packageHash,omitempty")"),
                    ZARVO_FIELD(Entry, "Entry", R"(json:"entry")"),
                    ZARVO_FIELD(Modules, "Modules", R"(json:"modules")"),
                    ZARVO_FIELD(Assets, "Assets", R"(json:"assets,omitempty")"),
                    ZARVO_FIELD(Schemas, "Schemas", R"(json:"schemaDescriptors,omitempty")"),
                    ZARVO_FIELD(State, "State", R"(json:"state")"),
                    ZARVO_FIELD(StateVer, "StateVer", R"(json:"stateVersion,omitempty")"));

namespace {

// One row of the capability table: a host function a capability grants.
struct CapabilityRow {
  std::string_view capability;
  std::string_view ns;
  std::string_view name;
};
// BindCapabilities binds from this table and ValidateCapabilityConsistency checks against it. A
// new row also needs its own branch in BindCapabilities, where a name that matches none of the
// tests is bound to the invoke_app function.
constexpr CapabilityRow kCapabilityTable[] = {
    {kCapabilityState, kNamespaceApp, "stateGet"},
    {kCapabilityState, kNamespaceApp, "stateSet"},
    {kCapabilityInvoke, kNamespaceHost, "invoke"},
    {kCapabilityInvoke, kNamespaceHost, "invoke_app"},
};
// Bounds one HostInvokeApp call from start to reply, whatever the calling app's own budget is.
constexpr std::chrono::seconds kAppInvokeTimeout{15};
// Calls the app's one-at-a-time lane holds waiting for their turn.
constexpr std::size_t kExecQueue = 1024;

std::string Dotted(std::string_view ns, std::string_view name) { return fmt::format("{}.{}", ns, name); }

// The package the runtime loads, from the manifest and the package fields.
script::Package BuildPackage(const domain::AppManifest& m, const std::string& entry,
                             const std::map<std::string, std::string>& modules, const std::string& hash) {
  script::Package p;
  p.app_id = m.ID;
  p.version = m.Version;
  p.entry_module = entry;
  p.modules = modules;
  // Two references named "a" give schema_refs {a, a} but asset_refs {a}: only the asset list drops
  // duplicates.
  for (const domain::AppSchemaRef& ref : m.Schemas) {
    if (ref.Name.empty()) continue;
    p.schema_refs.push_back(ref.Name);
    if (std::find(p.asset_refs.begin(), p.asset_refs.end(), ref.Name) == p.asset_refs.end()) {
      p.asset_refs.push_back(ref.Name);
    }
  }
  // Entries without an id are left out, and of two entries with the same id the later version
  // wins.
  for (const domain::AppDependency& d : m.Dependencies) {
    if (!d.ID.empty()) p.dependencies[d.ID] = d.Version;
  }
  p.hash = hash;
  return p;
}

// An id of 0 means the reference names no numbered schema and needs no hash: 0 without a hash
// passes, 7 without a hash fails, and -1 fails either way. Checked on the first load only, as a
// reload keeps the manifest.
zb::Status ValidateSchemaRefs(const domain::AppManifest& m) {
  for (const domain::AppSchemaRef& ref : m.Schemas) {
    if (ref.Name.empty()) return zb::Fail(std::string(kErrSchemaRefEmptyName));
    if (ref.SchemaID < 0) return zb::Fail(zb::Errorf(kErrSchemaRefNegativeID, zb::Quote(ref.Name), ref.SchemaID));
    if (ref.SchemaID != 0 && ref.Hash.empty()) {
      return zb::Fail(zb::Errorf(kErrSchemaRefEmptyHash, zb::Quote(ref.Name), ref.SchemaID));
    }
  }
  return {};
}

std::string FaultText(std::exception_ptr fault) {
  try {
    // Rethrowing is the way to get at the message of a stored exception; something thrown that is
    // not a std::exception has no text to read and gets a fixed one.
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Closes a runtime that did not become the actor's.
void Discard(const std::shared_ptr<script::Runtime>& rt) {
  // Null is accepted, so callers need not test first; the result of closing is dropped because the
  // runtime is given up either way.
  if (rt) (void)rt->Close();
}

}  // namespace

// The actor's service lookup and own reference, for the bridge.
class Actor::Seams final : public zarvobridge::ServiceHost {
 public:
  explicit Seams(wa::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  wa::RefPtr LookupService(std::string_view name) const override { return ctx_->LookupService(name); }
  wa::RefPtr Self() const override { return ctx_->Self(); }

 private:
  wa::ContextPtr ctx_;
};

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

wa::Props NewActor(AppSpec spec) { return NewActorWith(std::move(spec), OptionsFromConfig()); }

wa::Props NewActorWith(AppSpec spec, Options options) {
  // The factory copies the spec and options it holds, so running it again starts another actor
  // from the same values and not from moved-out ones.
  return wa::Props([spec = std::move(spec), options = std::move(options)]() -> wa::ActorPtr {
    return std::make_shared<Actor>(spec, options);
  });
}

// These are starting values: Load may replace the package fields with stored ones. The allowed
// capabilities are not part of the document, so the spec's stay in force after a load.
Actor::Actor(AppSpec spec, Options options)
    : options_(std::move(options)),
      allowed_capabilities_(std::move(spec.AllowedCapabilities)),
      manifest_(std::move(spec.Manifest)),
      entry_module_(std::move(spec.EntryModule)),
      modules_(std::move(spec.Modules)),
      assets_(std::move(spec.Assets)),
      schema_descriptors_(std::move(spec.SchemaDescriptors)) {}

// The runtime is taken out under mu_ and closed after the lock is released. After OnStop the
// pointer is already empty and nothing is left to close.
Actor::~Actor() {
  std::shared_ptr<script::Runtime> rt;
  {
    std::lock_guard lk(mu_);
    rt = std::move(runtime_);
  }
  Discard(rt);
}

// ---------------------------------------------------------------------------
// Lifecycle

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  // The id and the logger come first: OpenStore uses actor_id_ to address the document, and the
  // load failure below is written to logger_.
  wa::RefPtr self = ctx->Self();
  actor_id_ = self ? self->ID().String() : std::string();
  logger_ = ctx->Logger();
  done_ = ctx->Done();
  // One flag, raised as the actor stops, ends every call's context: a flag
  // and a watch of the signal made per call cost allocations and locks.
  stopped_ = std::make_shared<std::atomic<bool>>(false);
  // The callback holds the flag itself and not the actor, so it can still run after the actor is
  // gone.
  done_.OnNotify([stopped = stopped_] { stopped->store(true); });
  // Has to exist before LoadRuntime below, since a module's top-level code may already call the
  // host functions that need it.
  seams_ = std::make_shared<Seams>(ctx);
  {
    std::lock_guard lk(mu_);
    schemas_ = ctx->Schemas();
  }
  {
    // Opening the store is tried apart from Load so that its failure ends the initialisation,
    // while an unreadable document marks the actor failed. Load calls OpenStore again, which then
    // returns at once.
    std::lock_guard lk(save_mu_);
    if (Status st = OpenStore(); !st) return st;
  }
  // Starting from the construction values would write over the app's state
  // at its first change: the actor stays up failed, each call answering the
  // cause.
  if (Status st = Load(); !st) {
    logger_->Error(kLogLoadFailed, {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }

  // Copies taken after Load, so stored values win over the spec's. Registration and loading then
  // work on them without mu_, which the host functions take themselves.
  ReaderPtr current;
  DescriptorMap descriptors;
  std::string entry, hash;
  std::map<std::string, std::string> modules;
  {
    std::lock_guard lk(mu_);
    current = schemas_;
    descriptors = schema_descriptors_;
    entry = entry_module_;
    modules = modules_;
    hash = package_hash_;
  }
  // The reader is put in place before the runtime is built, and the runtime is published last,
  // when all the steps that can fail are behind.
  Result<ReaderPtr> reader = RegisterAppSchemas(manifest_, descriptors, current);
  if (!reader) return zb::Fail(reader.error());
  {
    std::lock_guard lk(mu_);
    schemas_ = *reader;
  }
  Result<std::shared_ptr<script::Runtime>> rt = LoadRuntime(entry, modules, hash, true);
  if (!rt) return zb::Fail(rt.error());
  std::lock_guard lk(mu_);
  runtime_ = *std::move(rt);
  // Works with the asset directories set so far; a later SetAssetDirs shows in the resolved assets
  // only after a reload.
  resolved_assets_ = ResolveDeclaredAssets(assets_);
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  // Every agent, page session and app calling this app queues here, one
  // call at a time; a burst of a hundred callers is ordinary and must wait
  // its turn rather than be refused at the usual 64.
  if (Status st = ctx->RegisterSizedLoop(kLoopExec, wa::kStateful, kExecQueue); !st) return st;
  if (Status st = ctx->Register(
          kCallInvoke, [this](const wa::ContextPtr& c, domain::ZarvoAppInvokeReq req) { return HandleInvoke(c, req); },
          {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible"),
           wa::WithLoop(std::string(kLoopExec))});
      !st) {
    return st;
  }
  if (Status st = ctx->Register(
          kCallState, [this](const wa::PureContextPtr&, domain::ZarvoAppStateReq req) { return HandleState(req); },
          {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")});
      !st) {
    return st;
  }
  // Neither this call nor the state read is put on the exec loop, so they may meet a running
  // script; mu_ and save_mu_ guard what they share with it.
  if (Status st = ctx->Register(
          kCallStateSet,
          [this](const wa::ContextPtr& c, domain::ZarvoAppStateSetReq req) { return HandleStateSet(c, req); },
          {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")});
      !st) {
    return st;
  }
  // Shares the exec loop with invoke, so a reload waits for the running call and the runtime is
  // not swapped in the middle of one.
  return ctx->Register(kCallReload,
                       [this](const wa::ContextPtr& c, domain::ZarvoAppReloadReq req) { return HandleReload(c, req); },
                       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kLoopExec))});
}

// The order matters: the current runtime is closed, then the wait covers older ones that reloads
// handed to closer_, and the final save comes last to take in state changes made up to then.
Status Actor::OnStop(const wa::ContextPtr&) {
  std::shared_ptr<script::Runtime> rt;
  {
    std::lock_guard lk(mu_);
    rt = std::move(runtime_);
  }
  Discard(rt);
  closer_.Wait();
  {
    // A document that could not be read has nothing of this run to keep.
    std::lock_guard lk(save_mu_);
    if (doc_ && doc_->Unreadable()) return {};
  }
  // What the final save could not write is reported as the program exits,
  // under the app's own name.
  return persist::NoteFinalSave(fmt::format("{} {}", kActorType, manifest_.ID), Save());
}

// ---------------------------------------------------------------------------
// The stored document

Status Actor::OpenStore() {
  // The caller holds save_mu_, which guards store_ and doc_. Repeated calls are cheap: once a
  // store is there this returns at once, and after a failed opening the next call tries again.
  if (store_) return {};
  // A store handed in already open takes the place of the configured one.
  if (options_.opened) {
    store_ = options_.opened;
  } else {
    Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
    if (!opened) return zb::Fail(opened.error());
    store_ = *opened;
  }
  doc_ = std::make_unique<persist::document::Stored<Document>>(fmt::format("{} {}", kActorType, manifest_.ID), store_,
                                                               actor_id_);
  return {};
}

Status Actor::Load() {
  Document doc;
  {
    std::lock_guard lk(save_mu_);
    if (Status st = OpenStore(); !st) return st;
    if (doc_->Load(doc) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc_->Unreadable());
  }
  // A document without a manifest id counts as nothing stored, so the construction values stay as
  // they are.
  if (doc.Manifest.ID.empty()) return {};
  // The handlers do not change manifest_ after this, and they read it without mu_; code that
  // replaced it later would have to guard those reads as well.
  manifest_ = std::move(doc.Manifest);
  std::lock_guard lk(mu_);
  package_hash_ = std::move(doc.Hash);
  entry_module_ = std::move(doc.Entry);
  modules_ = std::move(doc.Modules);
  assets_ = std::move(doc.Assets);
  schema_descriptors_ = std::move(doc.Schemas);
  state_ = std::move(doc.State);
  state_version_ = doc.StateVer;
  return {};
}

// The caller holds mu_. The result is a full copy, so the slow writing can go on after mu_ is
// released.
Document Actor::DocumentLocked() const {
  Document doc;
  doc.Manifest = manifest_;
  doc.Hash = package_hash_;
  doc.Entry = entry_module_;
  doc.Modules = modules_;
  doc.Assets = assets_;
  doc.Schemas = schema_descriptors_;
  doc.State = state_;
  doc.StateVer = state_version_;
  return doc;
}

Status Actor::Write(const Document& doc) {
  // The caller holds save_mu_, from before it took its copy of the fields until this returns.
  if (Status st = OpenStore(); !st) return st;
  return doc_->Save(doc);
}

Status Actor::Save() {
  // Held from the copy to the end of the write. Otherwise two saves could cross and an older copy
  // could be written over a newer one. mu_ is held for the copy alone, so reads of the state do
  // not wait for the store.
  std::lock_guard save(save_mu_);
  Document doc;
  {
    std::lock_guard lk(mu_);
    doc = DocumentLocked();
  }
  return Write(doc);
}

// For callers that have nobody to return an error to, such as the host function that sets state.
void Actor::SaveOrLog() {
  if (Status st = Save(); !st && logger_) logger_->Error(kLogSaveFailed, {"error", st.error().Text()});
}

// ---------------------------------------------------------------------------
// Loading

Result<std::shared_ptr<script::Runtime>> Actor::LoadRuntime(const std::string& entry,
                                                            const std::map<std::string, std::string>& modules,
                                                            const std::string& hash, bool first_load) {
  // The package comes in as arguments and the result goes back to the caller, so a reload that
  // fails here leaves the running runtime and the fields alone. first_load picks the error wording
  // and adds the steps for schemas; on a reload the empty entry has already been refused by
  // HandleReload.
  if (first_load && (manifest_.ID.empty() || entry.empty())) return zb::Fail(std::string(kErrManifestRequired));
  const script::Package pkg = BuildPackage(manifest_, entry, modules, hash);
  if (Status st = pkg.Validate(); !st) {
    if (first_load) return zb::Fail(zb::Wrapf(st.error(), kErrPackageValidation, st.error().Text()));
    return zb::Fail(zb::Errorf(kErrReloadPackage, CutText(st.error().Text())));
  }
  Result<std::unique_ptr<script::Runtime>> made = script::Runtime::NewRuntimeWith({});
  if (!made) return zb::Fail(made.error());
  std::shared_ptr<script::Runtime> rt = *std::move(made);
  // From here on an error return goes through this helper, so that the half-built runtime is
  // closed.
  auto failed = [&rt](zb::Error e) -> Result<std::shared_ptr<script::Runtime>> {
    Discard(rt);
    return zb::Fail(std::move(e));
  };
  // Before LoadPackage, because the modules' top-level code runs at load and may call these
  // functions.
  if (Status st = BindCapabilities(*rt); !st) return failed(st.error());
  if (first_load) {
    if (Status st = BindSchemaTypes(*rt); !st) return failed(st.error());
  }
  if (Status st = rt->LoadPackage(pkg); !st) {
    if (first_load) return failed(st.error());
    return failed(zb::Errorf(kErrReloadLoad, CutText(st.error().Text())));
  }
  if (first_load) {
    if (Status st = ValidateSchemaRefs(manifest_); !st) return failed(st.error());
  }
  // Exports can be read only from a loaded package, so this check follows the load.
  if (Status st = ValidateExports(*rt, entry); !st) {
    if (first_load) return failed(zb::Wrapf(st.error(), kErrExportValidation, st.error().Text()));
    return failed(zb::Wrapf(st.error(), kErrReloadExports, st.error().Text()));
  }
  if (Status st = ValidateCapabilityConsistency(*rt, allowed_capabilities_); !st) return failed(st.error());
  return rt;
}

// One capability may grant several functions, so the inner loop goes through the whole table. The
// bound functions hold a plain pointer to the actor, and a runtime must therefore not run them
// after the actor is gone.
Status Actor::BindCapabilities(script::Runtime& rt) {
  for (const std::string& capability : allowed_capabilities_) {
    bool any = false;
    for (const CapabilityRow& row : kCapabilityTable) {
      if (row.capability != capability) continue;
      any = true;
      zarvo::binding::HostFunction fn;
      if (row.name == "stateGet") {
        fn = [this]() { return HostStateGet(); };
      } else if (row.name == "stateSet") {
        fn = [this](std::string key, zs::Any value) { HostStateSet(std::move(key), std::move(value)); };
      } else if (row.name == "invoke") {
        fn = [this](std::string call_id, StateMap payload) {
          return HostInvoke(std::move(call_id), std::move(payload));
        };
      } else {
        // The remaining row, invoke_app, lands here without a test of its name.
        fn = [this](std::string app_id, std::string callable, zs::Any payload, std::string agent_id) {
          return HostInvokeApp(std::move(app_id), std::move(callable), std::move(payload), std::move(agent_id));
        };
      }
      if (Status st = rt.BindFunc(row.ns, row.name, fn); !st) {
        return zb::Fail(zb::Wrapf(st.error(), kErrBindCapability, zb::Quote(capability), st.error().Text()));
      }
    }
    // An allowed capability without a row in the table fails the load instead of being ignored.
    if (!any) return zb::Fail(zb::Errorf(kErrCapabilityUnbound, zb::Quote(capability)));
  }
  return {};
}

Status Actor::BindSchemaTypes(script::Runtime& rt) {
  for (const domain::AppSchemaRef& ref : manifest_.Schemas) {
    // References without a positive id or a name are skipped, and so are ids for which the program
    // has no native type: those schemas stay usable through the reader, just without a struct type
    // in the script.
    if (ref.SchemaID <= 0 || ref.Name.empty()) continue;
    const zs::NativeType* type = zs::StructTypeByID(static_cast<std::uint64_t>(ref.SchemaID));
    if (type == nullptr) continue;
    auto [desc, object] = BuildDescriptors(type, ref.Name, static_cast<std::uint64_t>(ref.SchemaID));
    if (Status st = rt.BindStructDesc(kNamespaceApp, ref.Name, object); !st) {
      return zb::Fail(zb::Wrapf(st.error(), kErrBindSchemaType, zb::Quote(ref.Name), st.error().Text()));
    }
  }
  return {};
}

// Checks one direction: callables a and b in the manifest with exports a and c fail on b, while
// exports a, b and c pass, as extra exports are allowed.
Status Actor::ValidateExports(const script::Runtime& rt, const std::string& entry) const {
  Result<std::vector<script::CallableInfo>> exports = rt.Exports(entry);
  if (!exports) return zb::Fail(zb::Wrapf(exports.error(), kErrReadExports, exports.error().Text()));
  std::set<std::string> names;
  for (const script::CallableInfo& info : *exports) names.insert(info.name);
  for (const domain::AppCallableDescriptor& c : manifest_.Callables) {
    if (!names.contains(c.ID)) return zb::Fail(zb::Errorf(kErrCallableNotInPackage, zb::Quote(c.ID)));
  }
  return {};
}

// The counterpart of BindCapabilities, starting from what the runtime really has bound. With only
// kCapabilityState allowed, granted holds stateGet and stateSet, and a runtime with invoke bound
// is refused.
Status ValidateCapabilityConsistency(const script::Runtime& rt, const std::set<std::string>& allowed) {
  std::set<std::string> granted;
  for (const CapabilityRow& row : kCapabilityTable) {
    if (allowed.contains(std::string(row.capability))) granted.insert(Dotted(row.ns, row.name));
  }
  for (const script::BoundFunction& f : rt.BoundFunctions()) {
    const std::string name = Dotted(f.ns, f.name);
    if (!granted.contains(name)) return zb::Fail(zb::Errorf(kErrUngrantedHostFunction, name));
  }
  return {};
}

// The caller holds mu_, which guards asset_tiers_. Assets delivered with the package win over
// files; for a schema name not among them, the first directory with a readable file supplies the
// bytes. A name found nowhere is simply absent from the result.
AssetMap Actor::ResolveDeclaredAssets(const AssetMap& assets) const {
  AssetMap out = assets;
  for (const domain::AppSchemaRef& ref : manifest_.Schemas) {
    if (ref.Name.empty() || out.contains(ref.Name)) continue;
    for (const AssetTier& tier : asset_tiers_) {
      if (tier.Dir.empty()) continue;
      std::ifstream in(std::filesystem::path(tier.Dir) / ref.Name, std::ios::binary);
      if (!in) continue;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A read that broke off is not used, even in part; the next directory is tried.
      if (in.bad()) continue;
      out.emplace(ref.Name, zs::Bytes(std::move(bytes)));
      break;
    }
  }
  return out;
}

void Actor::SetAssetDirs(const std::string& project_root, const std::string& user_root,
                         const std::string& builtin_root) {
  auto dir = [this](const std::string& root) {
    // A root "/srv/x" and the namespace "notes" give "/srv/x/apps/notes/assets"; an empty root
    // gives the relative path "apps/notes/assets".
    return (std::filesystem::path(root) / "apps" / manifest_.Namespace / "assets").string();
  };
  std::lock_guard lk(mu_);
  // The order is the precedence: a project file hides a user file of the same name, and that one a
  // built-in file.
  asset_tiers_ = {{"project", dir(project_root)}, {"user", dir(user_root)}, {"builtin", dir(builtin_root)}};
}

// ---------------------------------------------------------------------------
// Reads

std::string Actor::SchemaRegistryDebug() const {
  std::lock_guard lk(mu_);
  // fmt::runtime leaves the format text unchecked at compile time; a placeholder without an
  // argument would throw here, so the text may use one argument, and the one below three.
  if (!schemas_) return fmt::format(fmt::runtime(kDebugNoReader), manifest_.ID);
  int resolvable = 0;
  for (const domain::AppSchemaRef& ref : manifest_.Schemas) {
    if (ref.SchemaID > 0 && zs::StructTypeByID(static_cast<std::uint64_t>(ref.SchemaID)) != nullptr) ++resolvable;
  }
  return fmt::format(fmt::runtime(kDebugReader), manifest_.ID, manifest_.Schemas.size(), resolvable);
}

AssetMap Actor::ResolvedAssets() const {
  std::lock_guard lk(mu_);
  return resolved_assets_;
}
std::int64_t Actor::StateVersion() const {
  std::lock_guard lk(mu_);
  return state_version_;
}
// Not part of the stored document, unlike the state version, so it counts only the state
// migrations applied by this actor object.
std::int64_t Actor::MigrationVersion() const {
  std::lock_guard lk(mu_);
  return migration_version_;
}
ReaderPtr Actor::Schemas() const {
  std::lock_guard lk(mu_);
  return schemas_;
}

// ---------------------------------------------------------------------------
// Calls

Status Actor::CheckID(std::string_view id) const {
  // An empty id is taken to mean this app, so callers may leave it out.
  if (!id.empty() && id != manifest_.ID) return zb::Fail(zb::Errorf(kErrAppNotFound, zb::Quote(id)));
  return {};
}

Status Actor::CheckFromParent(const wa::PureContextPtr& ctx) const {
  // Ids only: making the two references would cost two allocations a call.
  const wendrel::id::ActorID caller = ctx->CallerID();
  const wendrel::id::ActorID parent = ctx->ParentID();
  // Both ids have to be set: a call without a caller, to an actor without a parent, would
  // otherwise compare equal and pass.
  if (!caller.IsZero() && !parent.IsZero() && caller == parent) return {};
  return zb::Fail(zb::Errorf(kErrNotAppManager, caller.IsZero() ? std::string("<none>") : caller.String()));
}

// Nothing found means no schema, and the payload is then handled as JSON. That covers an unknown
// callable, one that names no schema, and a name the reader does not know. Call it without mu_
// held, since Schemas() takes it.
std::optional<zs::TypeDesc> Actor::LookupSchema(std::string_view callable, bool request) const {
  ReaderPtr reader = Schemas();
  if (!reader) return std::nullopt;
  for (const domain::AppCallableDescriptor& c : manifest_.Callables) {
    if (c.ID != callable) continue;
    const std::string& name = request ? c.RequestSchema : c.ResponseSchema;
    if (name.empty()) return std::nullopt;
    if (std::optional<wendrel::schema::Entry> e = reader->LookupByName(name)) return e->Desc;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<domain::ZarvoAppInvokeResp> Actor::HandleInvoke(const wa::ContextPtr& ctx,
                                                       const domain::ZarvoAppInvokeReq& req) {
  if (Status st = CheckFromParent(ctx); !st) return zb::Fail(st.error());
  if (Status st = CheckID(req.ID); !st) return zb::Fail(st.error());
  wendrel::id::Identity caller;
  caller.Kind = wendrel::id::IdentityKind::kToken;
  // Without an agent the app speaks for itself: for the app "notes" the subject is the prefix
  // followed by "notes". HostInvokeApp later tells the two cases apart by that prefix.
  caller.Subject = req.AgentID.empty() ? std::string(kAppSubjectPrefix) + manifest_.ID : req.AgentID;
  caller.Role = wendrel::id::Role(req.Role.empty() ? std::string(kDefaultCallerRole) : req.Role);
  {
    std::lock_guard lk(mu_);
    // There is one slot for the whole actor, which works because invocations run one at a time;
    // CurrentCaller reads it when the script calls a host function.
    invocation_caller_ = caller;
  }
  Result<domain::ZarvoAppInvokeResp> out;
  // An exception becomes an error reply, and the caller slot below is still cleared; left set, it
  // would lend this caller's identity to whatever script code runs next.
  try {
    out = Invoke(ctx, req);
  } catch (...) {
    out =
        zb::Fail(zb::Errorf(kErrInvokePanicked, zb::Quote(req.Callable), CutText(FaultText(std::current_exception()))));
  }
  std::lock_guard lk(mu_);
  invocation_caller_ = {};
  return out;
}

Result<domain::ZarvoAppInvokeResp> Actor::Invoke(const wa::ContextPtr&, const domain::ZarvoAppInvokeReq& req) {
  if (options_.invoke_probe) options_.invoke_probe->Invoked(req.Callable);
  std::shared_ptr<script::Runtime> rt;
  {
    std::lock_guard lk(mu_);
    // The shared pointer keeps this runtime alive for the whole call without holding mu_, which
    // the script's host functions need.
    rt = runtime_;
  }
  // Passed as a function so that the exports need not be read until the decoder asks for names. It
  // refers to req and must not be kept beyond this method.
  ParamNames names = [rt, &req, this]() -> Result<std::vector<std::string>> {
    if (!rt) return zb::Fail(std::string(kErrRuntimeNotLoadedShort));
    std::string entry;
    {
      std::lock_guard lk(mu_);
      entry = entry_module_;
    }
    Result<std::vector<script::CallableInfo>> exports = rt->Exports(entry);
    if (!exports) return zb::Fail(exports.error());
    for (const script::CallableInfo& info : *exports) {
      if (info.name != req.Callable) continue;
      std::vector<std::string> out;
      for (const zs::ParameterDesc& p : info.parameters) out.push_back(p.name);
      return out;
    }
    return zb::Fail(zb::Errorf(kErrCallableNotExported, zb::Quote(req.Callable)));
  };
  Result<std::vector<zs::Any>> args =
      DecodeRequestPayload(req.Callable, req.Payload.view(), LookupSchema(req.Callable, true), names);
  if (!args) return zb::Fail(zb::Errorf(kErrDecodeRequest, CutText(args.error().Text())));
  // Tested after decoding, so a bad payload is reported ahead of a missing runtime; the name
  // lookup above has its own test for null.
  if (!rt) return zb::Fail(std::string(kErrRuntimeNotLoaded));

  // The call's context ends when the actor does.
  script::CallContext cc;
  cc.context.cancelled = stopped_;
  cc.budget = BudgetFromPolicy(manifest_.Security);
  // A duration of 0 sets no timeout, and the call then ends early only through the stop flag or
  // another limit.
  if (cc.budget.max_duration_ns > 0)
    cc.context = cc.context.WithTimeout(std::chrono::nanoseconds(cc.budget.max_duration_ns));

  auto [result, err] = rt->CallContext(cc, req.Callable, *args);
  // A failure can arrive in two places, beside the result or inside it, and both are looked at
  // before the value is used.
  if (err) return zb::Fail(CutText(err->Text()));
  if (result.error) return zb::Fail(CutText(result.error->Text()));
  Result<std::string> encoded = EncodeResponsePayload(result.value, LookupSchema(req.Callable, false));
  if (!encoded) return zb::Fail(zb::Errorf(kErrEncodeResponse, CutText(encoded.error().Text())));
  // Measures the encoded reply, and 0 means no limit: with a limit of 9, 9 bytes pass and 10 fail.
  // The script has finished by then, so state it changed stays changed.
  if (manifest_.Security && manifest_.Security->MaxOutputBytes != 0 &&
      static_cast<std::int64_t>(encoded->size()) > manifest_.Security->MaxOutputBytes) {
    return zb::Fail(zb::Errorf(kErrOutputBudget, encoded->size(), manifest_.Security->MaxOutputBytes));
  }
  domain::ZarvoAppInvokeResp resp;
  resp.Payload = zs::Bytes(std::move(*encoded));
  return resp;
}

Result<StateMap> Actor::HandleState(const domain::ZarvoAppStateReq& req) const {
  if (Status st = CheckID(req.ID); !st) return zb::Fail(st.error());
  std::lock_guard lk(mu_);
  return state_;
}

Result<StateMap> Actor::HandleStateSet(const wa::ContextPtr& ctx, const domain::ZarvoAppStateSetReq& req) {
  if (Status st = CheckFromParent(ctx); !st) return zb::Fail(st.error());
  if (Status st = CheckID(req.ID); !st) return zb::Fail(st.error());
  {
    std::lock_guard lk(mu_);
    // Merges by key and does not replace: {a: 1, b: 2} with the request {b: 3} becomes {a: 1, b:
    // 3}. The version goes up by one per request, however many keys it has.
    for (const auto& [k, v] : req.State) state_[k] = zs::Any(v);
    ++state_version_;
  }
  // On a failed save the caller gets the error, while the change stays in memory and is part of
  // the next document written.
  if (Status st = Save(); !st) return zb::Fail(st.error());
  domain::ZarvoAppStateReq read;
  read.ID = req.ID;
  return HandleState(read);
}

Result<domain::ZarvoAppReloadResp> Actor::HandleReload(const wa::ContextPtr& ctx,
                                                       const domain::ZarvoAppReloadReq& req) {
  if (Status st = CheckFromParent(ctx); !st) return zb::Fail(st.error());
  if (Status st = CheckID(req.ID); !st) return zb::Fail(st.error());
  if (req.EntryModule.empty() || req.Modules.empty()) return zb::Fail(std::string(kErrReloadPackageRequired));
  ReaderPtr current;
  {
    std::lock_guard lk(mu_);
    // An expected version of 0 skips the comparison. With the state at version 5, a request
    // expecting 4 is refused before anything is built.
    if (req.ExpectedStateVersion != 0 && req.ExpectedStateVersion != state_version_) {
      return zb::Fail(zb::Errorf(kErrStateVersionConflict, req.ExpectedStateVersion, state_version_));
    }
    if (!runtime_) return zb::Fail(std::string(kErrRuntimeNotLoaded));
    current = schemas_;
  }
  Result<ReaderPtr> reader = RegisterAppSchemas(manifest_, req.SchemaDescriptors, current);
  if (!reader) return zb::Fail(zb::Wrapf(reader.error(), kErrReloadSchema, reader.error().Text()));
  // Built without any lock, because loading runs module code whose host functions may take mu_ and
  // save_mu_. Until the swap below, the old runtime stays the actor's.
  Result<std::shared_ptr<script::Runtime>> candidate =
      LoadRuntime(req.EntryModule, req.Modules, req.PackageHash, false);
  if (!candidate) return zb::Fail(zb::Wrapf(candidate.error(), kErrReloadValidation, candidate.error().Text()));

  // The new package is stored before it runs: a save that fails leaves the
  // running package, its schemas and the state as they were.
  const bool migrated = !req.MigratedState.empty();
  // Runtimes are closed only once save_mu_ is released: a running script
  // holds its runtime's lock while its stateSet waits for save_mu_.
  std::unique_lock save(save_mu_);
  // Starts from the current fields, so the manifest and, without a migration, the state are
  // carried over. save_mu_ stays held until the swap is done; otherwise another save could write
  // the old package over the new document.
  Document doc;
  {
    std::lock_guard lk(mu_);
    doc = DocumentLocked();
  }
  doc.Entry = req.EntryModule;
  doc.Modules = req.Modules;
  doc.Assets = req.Assets;
  doc.Hash = req.PackageHash;
  doc.Schemas = req.SchemaDescriptors;
  if (migrated) {
    doc.State = req.MigratedState;
    ++doc.StateVer;
  }
  if (Status st = Write(doc); !st) {
    save.unlock();
    Discard(*candidate);
    return zb::Fail(zb::Wrapf(st.error(), kErrReloadPersist, st.error().Text()));
  }
  std::shared_ptr<script::Runtime> previous;
  domain::ZarvoAppReloadResp resp;
  {
    std::lock_guard lk(mu_);
    // The runtime and the fields that describe it change under one hold of mu_, so a reader sees
    // the old package or the new one and no mixture.
    previous = std::exchange(runtime_, *candidate);
    schemas_ = *reader;
    schema_descriptors_ = req.SchemaDescriptors;
    entry_module_ = req.EntryModule;
    modules_ = req.Modules;
    assets_ = req.Assets;
    package_hash_ = req.PackageHash;
    if (migrated) {
      // A migrated state replaces the old one whole, unlike a state set, which merges. An empty
      // one means no migration, so a reload cannot be used to clear the state.
      state_ = req.MigratedState;
      ++state_version_;
      ++migration_version_;
      logger_->Info(kLogMigrationApplied, {"app", manifest_.ID, "version", migration_version_});
    }
    resolved_assets_ = ResolveDeclaredAssets(assets_);
    resp.ID = manifest_.ID;
    resp.Version = manifest_.Version;
    resp.StateVersion = state_version_;
  }
  save.unlock();
  // Nothing runs the old program any more: it is freed after the reply,
  // which need not wait for tens of thousands of functions to be let go.
  if (previous != *candidate) closer_.CloseLater(std::move(previous));
  return resp;
}

// ---------------------------------------------------------------------------
// Host functions

wendrel::id::Identity Actor::CurrentCaller() const {
  std::lock_guard lk(mu_);
  // HandleInvoke resets the slot to an empty identity after a call, which is what sends later code
  // to the app's own identity below.
  if (!invocation_caller_.IsZero()) return invocation_caller_;
  // Outside an invocation (a module's top-level code at load) the script
  // speaks for the app alone.
  wendrel::id::Identity app;
  app.Kind = wendrel::id::IdentityKind::kToken;
  app.Subject = std::string(kAppSubjectPrefix) + manifest_.ID;
  app.Role = wendrel::id::Role(std::string(kDefaultCallerRole));
  return app;
}

StateMap Actor::HostStateGet() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Actor::HostStateSet(std::string key, zs::Any value) {
  {
    // Released before the save, which takes save_mu_ first and then mu_ again. Three sets in one
    // call raise the version by three and write the document three times.
    std::lock_guard lk(mu_);
    state_[std::move(key)] = std::move(value);
    ++state_version_;
  }
  SaveOrLog();
}

Result<StateMap> Actor::HostInvoke(std::string call_id, StateMap payload) {
  // Set in OnInit, so a missing value means the actor was not initialised.
  if (!seams_) return zb::Fail(std::string(kErrHostInvokeUnavailable));
  // Made anew for each call, so it carries the identity of the invocation that is running now.
  const zarvobridge::Bridge bridge = zarvobridge::NewHost(seams_, CurrentCaller());
  Result<std::optional<zarvobridge::Map>> reply = bridge.InvokeCtx(nullptr, call_id, &payload);
  if (!reply) return zb::Fail(reply.error());
  // A reply without a value reaches the script as an empty map.
  return reply->value_or(StateMap{});
}

Result<StateMap> Actor::HostInvokeApp(std::string app_id, std::string callable, zs::Any payload, std::string agent_id) {
  if (!seams_) return zb::Fail(std::string(kErrHostInvokeAppUnavailable));
  wa::RefPtr manager = seams_->LookupService(kAppManagerService);
  if (!manager) return zb::Fail(std::string(kErrAppManagerUnavailable));
  const wendrel::id::Identity caller = CurrentCaller();
  // The call speaks for the invocation's own agent; a script cannot name
  // another one.
  const std::string own_agent = caller.Subject.starts_with(kAppSubjectPrefix) ? std::string() : caller.Subject;
  // For an invocation by "agent-1", both "" and "agent-1" pass and "agent-2" fails. When the app
  // speaks for itself own_agent is empty, so any name given is refused.
  if (!agent_id.empty() && agent_id != own_agent) {
    return zb::Fail(zb::Errorf(kErrForeignAgent, zb::Quote(agent_id)));
  }
  domain::AppManagerInvokeReq req;
  req.ID = std::move(app_id);
  req.Callable = std::move(callable);
  req.AgentID = own_agent;
  req.Role = caller.Role.Text();
  // A nil payload leaves the request's payload empty, which DecodeRequestPayload reads as a call
  // without arguments.
  if (!payload.IsNil()) {
    Result<std::string> body = zt::MarshalJSON(payload);
    if (!body) return zb::Fail(zb::Wrapf(body.error(), kErrMarshalAppPayload, body.error().Text()));
    req.Payload = zs::Bytes(std::move(*body));
  }
  Result<std::string> encoded = zt::MarshalJSON(req);
  if (!encoded) return zb::Fail(zb::Wrapf(encoded.error(), kErrMarshalAppRequest, encoded.error().Text()));

  auto [limited, release] = wc::WithTimeout(wc::Background(), kAppInvokeTimeout);
  // Cancels the timed context on each way out of this method, including the early error returns
  // below.
  struct Release {
    wc::CancelFunc fn;
    ~Release() {
      if (fn) fn();
    }
  } released{release};
  Result<wa::CallPtr> started =
      manager->Invoke(limited, kCallAppManagerInvoke, zs::Any(zs::Bytes(*encoded)), wa::CallerHeaders(caller, true));
  if (!started || !*started) return zb::Fail(std::string(kErrAppInvokeNilCall));
  const wa::CallPtr call = *started;
  // RecvRaw below waits for the reply; when the time runs out this callback cancels the call. It
  // holds the call by its own pointer.
  const wc::Signal::CallbackId watch = limited->Done().OnNotify([call] { call->Cancel(); });
  Result<std::string> raw = call->RecvRaw();
  // Taken off before the call is closed, so a timeout that comes late has no finished call to
  // cancel.
  limited->Done().RemoveOnNotify(watch);
  (void)call->Close();
  if (!raw) return zb::Fail(zb::Wrapf(raw.error(), kErrAppInvoke, req.ID, req.Callable, raw.error().Text()));
  domain::AppManagerInvokeResp resp;
  // An empty reply is no error: resp keeps its defaults, and the script receives an empty map.
  if (!raw->empty()) {
    if (Status st = zt::UnmarshalJSON(*raw, resp); !st) {
      return zb::Fail(zb::Wrapf(st.error(), kErrDecodeAppResponse, st.error().Text()));
    }
  }
  if (resp.Payload.empty()) return StateMap{};
  StateMap object;
  // An object is handed over as it is; any other payload is wrapped as text, so the reply bytes
  // [1,2] become {"text": "[1,2]"}.
  if (zt::UnmarshalJSON(resp.Payload.view(), object)) return object;
  return StateMap{{"text", zs::Any(resp.Payload.str())}};
}

}  // namespace quillnest::zarvoapp
