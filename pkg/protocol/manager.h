// The numbering of message schemas on the wire.
//
// Every schema that crosses a process boundary travels under a 64-bit wire
// id. The id space is cut into namespaces of 2^21 ids each: a namespace owns
// the block that starts at its offset, and a schema's wire id is that offset
// plus the schema's local id. "system" (the domain message catalogue) sits
// at offset 0, "user" at 0x200000, and every other namespace (installed
// apps, peers) gets the lowest free block from 0x400000 up.
//
// The manager keeps the static schemas (fixed at construction) apart from
// the dynamic ones that apps register and remove while the process runs.
// The manager also keeps one binding per peer runtime (its own wire-id
// space) and the rules that expose local services to peers.
//
// One reader-writer lock guards all tables: lookups share it, each
// registering or removing operation holds it exclusively for its whole run
// and is therefore all or nothing. Both directions of every table are kept
// so that lookups by key and by wire id are single hash probes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::domain {
struct AppManifest;
}  // namespace quillnest::domain

namespace quillnest::protocol {

struct AppProtocolRegistration;  // app_protocol.h

// Size of one namespace block; every offset bound after construction is a
// multiple of it.
inline constexpr std::uint64_t kNamespaceOffsetStep = 0x200000;
// The low 21 bits of a wire id: the local id within its namespace.
inline constexpr std::uint64_t kLocalIDMask = 0x1FFFFF;
// Local ids 1 to 127 belong to the built-in schemas; 0 means no schema.
inline constexpr std::uint64_t kMinLocalID = 128;
// The largest wire id handed out: a browser client reads ids as doubles and
// keeps a few bits of headroom.
inline constexpr std::uint64_t kMaxWireID = (std::uint64_t{1} << 49) - 1;

inline constexpr std::string_view kSystemNamespace = "system";
inline constexpr std::string_view kUserNamespace = "user";
inline constexpr std::uint64_t kUserNamespaceIndex = 1;
inline constexpr std::uint64_t kFirstExternalNamespaceIndex = 2;

// One static schema: a record of the catalogue under its local id.
struct StaticSchemaEntry {
  std::string ns;
  std::uint64_t schema_id = 0;
  std::string name;
  zarvo::schema::ObjectDesc object;

  friend bool operator==(const StaticSchemaEntry&, const StaticSchemaEntry&) = default;
};

// The document the static schemas are loaded from: the declared namespace
// offsets and the schemas.
struct StaticFragment {
  std::map<std::string, std::uint64_t> namespace_offsets;
  std::vector<StaticSchemaEntry> schemas;

  friend bool operator==(const StaticFragment&, const StaticFragment&) = default;
};

// Reads a fragment from its JSON text.
zarvo::base::Result<StaticFragment> ParseStaticFragment(std::string_view json);

// Checks a local id: 0 is "no schema", 1 to 127 are built-in, and the id
// must fit in the low 21 bits.
zarvo::base::Status ValidateLocalID(std::uint64_t id);

// What construction may be told.
struct ManagerConfig {
  std::string local_version;  // the application's version; shown to peers
};
using ManagerOption = std::function<void(ManagerConfig&)>;
ManagerOption WithLocalVersion(std::string version);

// Where a wire id points.
struct ResolvedID {
  std::string ns;
  std::uint64_t local_id = 0;

  friend bool operator==(const ResolvedID&, const ResolvedID&) = default;
};

// A namespace a peer declares: its offset in the peer's wire-id space (a
// multiple of the block size) and its schemas (name → local id).
struct PeerNamespace {
  std::string ns;
  std::uint64_t offset = 0;
  std::map<std::string, std::uint64_t> schemas;
};

// A local service as peers see it: the namespace of the schemas it speaks
// and those schemas with their local ids. Peers receive a list of these at
// their handshake.
struct ExportedService {
  std::string service_name;
  std::string protocol_namespace;
  std::map<std::string, std::uint64_t> schemas;

  friend bool operator==(const ExportedService&, const ExportedService&) = default;
};

// What is known of a peer of this product.
struct QuillnestPeerInfo {
  std::string version;        // empty for a peer declared by RegisterPeer
  bool same_version = false;  // it shares "system" with this process
  bool known = false;

  friend bool operator==(const QuillnestPeerInfo&, const QuillnestPeerInfo&) = default;
};

class Manager {
 public:
  // Builds a manager over the declared offsets (copied as given) and the
  // static schemas; "system" is bound at 0 unless declared. The first bad
  // entry fails the whole construction.
  static zarvo::base::Result<std::shared_ptr<Manager>> New(const std::map<std::string, std::uint64_t>& offsets,
                                                           const std::vector<StaticSchemaEntry>& schemas,
                                                           const std::vector<ManagerOption>& options = {});
  // The same over schemas the manager shares instead of copying (the
  // catalogue's, which the process keeps anyway).
  static zarvo::base::Result<std::shared_ptr<Manager>> NewShared(
      const std::map<std::string, std::uint64_t>& offsets,
      std::shared_ptr<const std::vector<StaticSchemaEntry>> schemas, const std::vector<ManagerOption>& options = {});

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& LocalVersion() const { return config_.local_version; }

  // Binds `ns` at `offset` (a multiple of the block size, held by no other
  // namespace). Binding a namespace again at its own offset changes nothing.
  zarvo::base::Status BindNamespace(std::string_view ns, std::uint64_t offset);
  // Binds `ns` at index × block size; only "system" may take index 0.
  zarvo::base::Status BindNamespaceByIndex(std::string_view ns, std::uint64_t index);

  // Binds "user" and registers `schemas` (name → local id) there. The two
  // steps are atomic each, not together.
  zarvo::base::Status RegisterUser(const std::map<std::string, std::uint64_t>& schemas);
  // Registers `schemas` in the external namespace `ns`, binding it first at
  // the lowest free external block if it is not bound yet. A failed
  // registration keeps the binding and none of this call's schemas.
  zarvo::base::Status RegisterExternal(std::string_view ns, const std::map<std::string, std::uint64_t>& schemas);
  // The same at a chosen offset.
  zarvo::base::Status RegisterExternalWithOffset(std::string_view ns, std::uint64_t offset,
                                                 const std::map<std::string, std::uint64_t>& schemas);
  // Removes the external namespace `ns` and its dynamic schemas; its block
  // becomes free for the next new namespace. An unknown namespace is fine.
  zarvo::base::Status UnregisterExternal(std::string_view ns);

  // App protocols (app_protocol.h). A checked registration: its schemas
  // under the descriptors' local ids in the app's namespace (bound at the
  // lowest free external block when new).
  zarvo::base::Status RegisterAppProtocol(const AppProtocolRegistration& registration);
  // A manifest without descriptor table: its references' ids, the later of
  // two references of one name winning. No references bind nothing.
  zarvo::base::Status RegisterAppManifest(const domain::AppManifest& manifest);
  // The same as UnregisterExternal.
  zarvo::base::Status UnregisterAppProtocol(std::string_view ns);

  // The wire id of local id `local_id` in `ns`; the schema need not be
  // registered.
  zarvo::base::Result<std::uint64_t> WireID(std::string_view ns, std::uint64_t local_id) const;
  // The namespace and local id of a wire id: a registered schema, else the
  // block of a bound namespace other than "system".
  zarvo::base::Result<ResolvedID> Resolve(std::uint64_t wire_id) const;
  // The local id of a wire id that must lie in `ns`.
  zarvo::base::Result<std::uint64_t> ResolveWithNamespace(std::string_view ns, std::uint64_t wire_id) const;
  // The local id of schema `name` in `ns`, 0 when not registered.
  std::uint64_t LookupLocal(std::string_view ns, std::string_view name) const;
  std::uint64_t LookupLocalSystem(std::string_view name) const;

  // Peer runtimes (peers.cpp). Each peer numbers its schemas in its own
  // wire-id space; a binding per peer maps the peer's namespaces to offsets
  // in that space. A peer of this product with the same version shares
  // "system" at offset 0, so system wire ids need no translation.
  //
  // Declares a peer's namespaces, replacing its binding; all or nothing.
  zarvo::base::Status RegisterPeer(std::string_view peer, const std::vector<PeerNamespace>& namespaces);
  // Forgets a peer; an unknown one is fine. Exposure rules stay.
  void UnregisterPeer(std::string_view peer);
  // Records a peer of this product at its handshake, replacing everything
  // recorded or imported for it before.
  zarvo::base::Status RegisterQuillnestPeer(std::string_view peer, std::string_view version);
  QuillnestPeerInfo IsQuillnestPeer(std::string_view peer) const;
  // The wire id a peer expects for a local id of one of its namespaces.
  zarvo::base::Result<std::uint64_t> WireIDForPeer(std::string_view peer, std::string_view ns,
                                                   std::uint64_t local_id) const;
  // Where a wire id sent by a peer points: a recorded schema, else the block
  // of one of the peer's namespaces.
  zarvo::base::Result<ResolvedID> ResolveForPeer(std::string_view peer, std::uint64_t wire_id) const;
  // The same two through the namespace a peer service speaks: the one bound
  // for it, else "system" when shared, else a namespace named like it.
  zarvo::base::Result<std::uint64_t> WireIDWithServiceName(std::string_view peer, std::string_view service,
                                                           std::uint64_t local_id) const;
  zarvo::base::Result<ResolvedID> ResolveWithServiceName(std::string_view peer, std::string_view service,
                                                         std::uint64_t wire_id) const;
  zarvo::base::Status BindServiceNamespace(std::string_view peer, std::string_view service, std::string_view ns);
  // Records the services a peer exposes, giving each new namespace the
  // lowest free block of the peer's space from 0x400000 up. Bad input
  // changes nothing; a wire id collision keeps what was applied before it.
  zarvo::base::Status ImportPeerSurface(std::string_view peer, const std::vector<ExportedService>& services);
  // A peer's local id for a schema, 0 when not recorded.
  std::uint64_t LookupPeerLocal(std::string_view peer, std::string_view ns, std::string_view name) const;

  // Exposure of local services: to every peer when `peer_ids` is empty,
  // else to those listed; replaces an earlier rule for the service. Every
  // schema named must exist in the bound protocol namespace.
  zarvo::base::Status ExposeService(const ExportedService& service, const std::vector<std::string>& peer_ids);
  // The services exposed to a peer, in service name order.
  zarvo::base::Result<std::vector<ExportedService>> ExportForPeer(std::string_view peer) const;
  bool IsServiceExposedToPeer(std::string_view peer, std::string_view service) const;

  // The static schemas as a schema manifest for the container to import:
  // compact JSON, sorted by namespace and wire id, every schema "public",
  // "callables" null.
  zarvo::base::Result<std::string> ToManifestImportJSON() const;

 private:
  struct DynamicEntry {
    std::string ns;
    std::string name;
    std::uint64_t local_id = 0;
  };

  struct PeerSchemaRef {
    std::string ns;
    std::uint64_t local_id = 0;
  };
  struct PeerBinding {
    std::string version;  // empty for bindings made by RegisterPeer
    std::map<std::string, std::uint64_t, std::less<>> offsets;
    std::map<std::string, std::string, std::less<>> service_namespaces;  // service → namespace
    std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> schemas;
    std::unordered_map<std::uint64_t, PeerSchemaRef> by_wire;
  };
  struct ExposedServiceRule {
    ExportedService svc;
    bool all_peers = false;
    std::set<std::string, std::less<>> peer_ids;  // when not all_peers
  };

  explicit Manager(ManagerConfig config) : config_(std::move(config)) {}

  // REQUIRES: mu_ held exclusively (or the manager not yet shared).
  zarvo::base::Status BindNamespaceLocked(std::string_view ns, std::uint64_t offset);
  zarvo::base::Result<std::uint64_t> AllocExternalOffsetLocked() const;
  zarvo::base::Status RegisterDynamicLocked(std::string_view ns, const std::map<std::string, std::uint64_t>& schemas);
  zarvo::base::Status RegisterDynamic(std::string_view ns, const std::map<std::string, std::uint64_t>& schemas);
  // REQUIRES: mu_ held, shared or exclusively.
  zarvo::base::Result<std::uint64_t> WireIDLocked(std::string_view ns, std::uint64_t local_id) const;
  const std::uint64_t* OffsetLocked(std::string_view ns) const;
  bool HasSchemaLocked(std::string_view ns, std::string_view name) const;
  const PeerBinding* PeerLocked(std::string_view peer) const;
  zarvo::base::Result<std::string> PeerServiceNamespaceLocked(std::string_view peer, const PeerBinding& binding,
                                                              std::string_view service) const;
  // The offset of the namespace a peer service speaks, and that namespace.
  zarvo::base::Result<std::uint64_t> PeerServiceOffsetLocked(std::string_view peer, std::string_view service,
                                                             std::string* ns_out) const;
  // REQUIRES: mu_ held exclusively.
  static zarvo::base::Result<std::uint64_t> AllocPeerExternalOffsetLocked(const PeerBinding& binding);
  // Whether a binding shares "system"; reads only the binding and config_.
  bool SharesSystem(const PeerBinding& binding) const;

  const ManagerConfig config_;  // fixed at construction

  mutable std::shared_mutex mu_;
  // Everything below is guarded by mu_. Keys are "<namespace>:<name>".
  std::map<std::string, std::uint64_t, std::less<>> offsets_;
  // The static schemas, held once (their descriptors are most of the
  // catalogue's size), and looked up by key and by wire id.
  std::shared_ptr<const std::vector<StaticSchemaEntry>> static_entries_;
  std::unordered_map<std::string, const StaticSchemaEntry*> static_;          // points into static_entries_
  std::unordered_map<std::uint64_t, const StaticSchemaEntry*> static_by_id_;  // points into static_entries_
  std::unordered_map<std::string, std::uint64_t> dynamic_;
  std::unordered_map<std::uint64_t, DynamicEntry> dynamic_by_id_;
  std::map<std::string, PeerBinding, std::less<>> peers_;
  std::map<std::string, ExposedServiceRule, std::less<>> exposed_;
};

// Folds manifest schemas gathered from several namespaces into "system":
// one entry per wire id and per name (the lowest wire id of a name wins),
// each carrying the widest visibility of the entries folded into it, sorted
// by wire id then name. Wire ids are kept as they are.
std::vector<zarvo::schema::ManifestSchema> NormalizeManifestSchemasToSystem(
    std::vector<zarvo::schema::ManifestSchema> entries);

ZARVO_RECORD_DECLARE(StaticSchemaEntry);
ZARVO_RECORD_DECLARE(StaticFragment);
ZARVO_RECORD_DECLARE(ExportedService);

}  // namespace quillnest::protocol
