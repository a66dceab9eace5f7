// Peer runtimes and service exposure: one binding per peer that numbers the
// peer's namespaces in the peer's own wire-id space, and the rules that say
// which local services each peer may call.
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/protocol/manager.h"
#include "zarvo/base/text.h"

namespace quillnest::protocol {

namespace zb = zarvo::base;

// The JSON keys given here are the form in which an exported surface travels, and the test pins
// them in this field order, so renaming one changes what is written for a peer.
ZARVO_RECORD_DEFINE(ExportedService, "protocol", ZARVO_FIELD(service_name, "ServiceName", R"(json:"ServiceName")"),
                    ZARVO_FIELD(protocol_namespace, "ProtocolNamespace", R"(json:"ProtocolNamespace")"),
                    ZARVO_FIELD(schemas, "Schemas", R"(json:"Schemas")"));

namespace {

zb::Error EmptyPeerID() { return zb::Error("peerID cannot be empty"); }
zb::Error UnknownPeer(std::string_view peer) { return zb::Error(fmt::format("unknown peer {}", zb::Quote(peer))); }
zb::Error WireUsed(std::string_view peer, std::string_view ns, std::uint64_t wire) {
  return zb::Error(
      fmt::format("peer {} namespace {}: wire id 0x{:x} already used", zb::Quote(peer), zb::Quote(ns), wire));
}
// Prints the id in decimal, as in "wire id 127 is in the reserved builtin range", while the other
// wire-id errors print hex.
zb::Error ReservedWire(std::uint64_t wire) {
  return zb::Error(fmt::format("wire id {} is in the reserved builtin range", wire));
}

}  // namespace

// Two unknown versions do not count as equal: when either side is empty the answer is false, so a
// binding made by RegisterPeer, which has no version, never shares "system". The strings must
// match whole; "1.2" and "1.3" differ.
bool Manager::SharesSystem(const PeerBinding& binding) const {
  return !binding.version.empty() && !config_.local_version.empty() && binding.version == config_.local_version;
}

// The caller must hold mu_. The pointer leads into peers_, so it must not be used after the lock
// is released, when another thread may replace or erase the binding.
const Manager::PeerBinding* Manager::PeerLocked(std::string_view peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

// The order of the three steps decides the answer. A recorded service mapping wins; next, a
// same-version peer is taken to speak "system" for a service it has no mapping for; only then may
// the service name itself stand for a namespace. So for a same-version peer an unmapped service
// named like one of its namespaces still resolves to "system".
zb::Result<std::string> Manager::PeerServiceNamespaceLocked(std::string_view peer, const PeerBinding& binding,
                                                            std::string_view service) const {
  if (auto it = binding.service_namespaces.find(service); it != binding.service_namespaces.end()) return it->second;
  if (SharesSystem(binding)) return std::string(kSystemNamespace);
  if (binding.offsets.contains(service)) return std::string(service);
  return zb::Fail(fmt::format("peer {} does not expose service {}", zb::Quote(peer), zb::Quote(service)));
}

// Builds the whole binding in a local variable before taking the lock, so a bad declaration
// returns early and leaves the peer's earlier binding untouched.
zb::Status Manager::RegisterPeer(std::string_view peer, const std::vector<PeerNamespace>& namespaces) {
  if (peer.empty()) return zb::Fail(EmptyPeerID());
  const std::string p = zb::Quote(peer);
  PeerBinding binding;
  for (const PeerNamespace& pn : namespaces) {
    const std::string ns = zb::Quote(pn.ns);
    if (pn.ns.empty()) return zb::Fail(fmt::format("peer {}: namespace cannot be empty", p));
    if (pn.ns == kSystemNamespace || pn.ns == kUserNamespace) {
      return zb::Fail(fmt::format("peer {}: namespace {} is reserved", p, ns));
    }
    // Alignment keeps the low 21 bits of a wire id free for the local id. That lets ResolveForPeer
    // split an id with a mask: 0x200081 is block 0x200000 and local id 0x81.
    if (pn.offset % kNamespaceOffsetStep != 0) {
      return zb::Fail(fmt::format("peer {} namespace {} offset 0x{:x} is not aligned to 0x{:x}", p, ns, pn.offset,
                                  kNamespaceOffsetStep));
    }
    if (!binding.offsets.emplace(pn.ns, pn.offset).second) {
      return zb::Fail(fmt::format("peer {}: duplicate namespace {}", p, ns));
    }
    for (const auto& [name, local_id] : pn.schemas) {
      if (auto st = ValidateLocalID(local_id); !st) {
        return zb::Fail(zb::Error::Wrap(
            fmt::format("peer {} namespace {} schema {}: {}", p, ns, zb::Quote(name), st.error().Text()), st.error()));
      }
      // An aligned offset plus a local id below 2^21 never passes 64 bits.
      const std::uint64_t wire = pn.offset + local_id;
      // Two namespaces may declare the same offset, provided their recorded ids differ. With both
      // at 0x200000, ids 128 and 129 give 0x200080 and 0x200081 and pass, while 128 in both gives
      // 0x200080 twice and fails.
      if (!binding.by_wire.emplace(wire, PeerSchemaRef{pn.ns, local_id}).second) {
        return zb::Fail(WireUsed(peer, pn.ns, wire));
      }
      binding.schemas[pn.ns][name] = local_id;
    }
  }
  std::unique_lock lock(mu_);
  // Replaces the old binding as a whole, including any version and service mappings it held;
  // nothing is merged.
  peers_.insert_or_assign(std::string(peer), std::move(binding));
  return {};
}

void Manager::UnregisterPeer(std::string_view peer) {
  std::unique_lock lock(mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) peers_.erase(it);
}

// Starts the peer afresh, so surfaces imported and services bound earlier are dropped.
// ImportPeerSurface and BindServiceNamespace have to come after this call, since both refuse an
// unknown peer.
zb::Status Manager::RegisterQuillnestPeer(std::string_view peer, std::string_view version) {
  if (peer.empty()) return zb::Fail(EmptyPeerID());
  if (version.empty()) return zb::Fail("version cannot be empty");
  PeerBinding binding;
  binding.version = std::string(version);
  // Offset 0 makes wire id and local id equal for "system": local id 500 travels as 500. A peer of
  // another version gets no offset here, and its "system" ids stay unresolved until a surface is
  // imported.
  if (SharesSystem(binding)) binding.offsets.emplace(std::string(kSystemNamespace), 0);
  std::unique_lock lock(mu_);
  peers_.insert_or_assign(std::string(peer), std::move(binding));
  return {};
}

QuillnestPeerInfo Manager::IsQuillnestPeer(std::string_view peer) const {
  std::shared_lock lock(mu_);
  const PeerBinding* binding = PeerLocked(peer);
  if (binding == nullptr) return {};
  return QuillnestPeerInfo{binding->version, SharesSystem(*binding), true};
}

// Needs only the namespace's offset, not a recorded schema, so an id the peer never listed is
// still numbered. With offset 0x200000, local id 128 becomes 0x200080.
zb::Result<std::uint64_t> Manager::WireIDForPeer(std::string_view peer, std::string_view ns,
                                                 std::uint64_t local_id) const {
  if (auto st = ValidateLocalID(local_id); !st) return zb::Fail(st.error());
  std::shared_lock lock(mu_);
  const PeerBinding* binding = PeerLocked(peer);
  if (binding == nullptr) return zb::Fail(UnknownPeer(peer));
  auto it = binding->offsets.find(ns);
  if (it == binding->offsets.end()) {
    return zb::Fail(fmt::format("peer {} does not expose namespace {}", zb::Quote(peer), zb::Quote(ns)));
  }
  return it->second + local_id;
}

zb::Result<ResolvedID> Manager::ResolveForPeer(std::string_view peer, std::uint64_t wire_id) const {
  if (wire_id < kMinLocalID) return zb::Fail(ReservedWire(wire_id));
  std::shared_lock lock(mu_);
  const PeerBinding* binding = PeerLocked(peer);
  if (binding == nullptr) return zb::Fail(UnknownPeer(peer));
  // The exact match has to come first. When "a" and "b" share block 0x200000 and "b" recorded 129,
  // wire id 0x200081 belongs to "b", but the block search below would answer "a".
  if (auto it = binding->by_wire.find(wire_id); it != binding->by_wire.end()) {
    return ResolvedID{it->second.ns, it->second.local_id};
  }
  // Namespaces sharing one block: the first by name answers.
  const std::uint64_t block = wire_id & ~kLocalIDMask;
  for (const auto& [ns, offset] : binding->offsets) {
    if (offset == block) return ResolvedID{ns, wire_id & kLocalIDMask};
  }
  return zb::Fail(fmt::format("peer {}: wire id 0x{:x} is not registered", zb::Quote(peer), wire_id));
}

zb::Result<std::uint64_t> Manager::WireIDWithServiceName(std::string_view peer, std::string_view service,
                                                         std::uint64_t local_id) const {
  if (auto st = ValidateLocalID(local_id); !st) return zb::Fail(st.error());
  std::shared_lock lock(mu_);
  zb::Result<std::uint64_t> offset = PeerServiceOffsetLocked(peer, service, nullptr);
  if (!offset) return zb::Fail(offset.error());
  return *offset + local_id;
}

// Unlike ResolveForPeer, this takes the namespace from the service and ignores recorded ids, so a
// block shared by several namespaces is never ambiguous here.
zb::Result<ResolvedID> Manager::ResolveWithServiceName(std::string_view peer, std::string_view service,
                                                       std::uint64_t wire_id) const {
  if (wire_id < kMinLocalID) return zb::Fail(ReservedWire(wire_id));
  std::shared_lock lock(mu_);
  std::string ns;
  zb::Result<std::uint64_t> offset = PeerServiceOffsetLocked(peer, service, &ns);
  if (!offset) return zb::Fail(offset.error());
  // One unsigned comparison covers both ends of the block. With offset 0x400000, wire id 0x400080
  // gives 0x80 and passes; wire id 200 wraps to a value near 2^64 and fails.
  const std::uint64_t d = wire_id - *offset;  // below the offset wraps far past the block
  if (d <= kLocalIDMask) return ResolvedID{ns, d};
  return zb::Fail(
      fmt::format("wire id 0x{:x} does not belong to namespace {} (offset 0x{:x})", wire_id, zb::Quote(ns), *offset));
}

// Takes two steps, service to namespace and namespace to offset, each with its own error: a
// service can be bound to a namespace for which the peer has no offset yet. The caller holds mu_,
// and ns_out is written only on success.
zb::Result<std::uint64_t> Manager::PeerServiceOffsetLocked(std::string_view peer, std::string_view service,
                                                           std::string* ns_out) const {
  const PeerBinding* binding = PeerLocked(peer);
  if (binding == nullptr) return zb::Fail(UnknownPeer(peer));
  zb::Result<std::string> ns = PeerServiceNamespaceLocked(peer, *binding, service);
  if (!ns) return zb::Fail(ns.error());
  auto it = binding->offsets.find(*ns);
  if (it == binding->offsets.end()) {
    return zb::Fail(fmt::format("peer {} does not expose protocol namespace {}", zb::Quote(peer), zb::Quote(*ns)));
  }
  if (ns_out != nullptr) *ns_out = *ns;
  return it->second;
}

// Records the mapping without checking that the peer has an offset for the namespace. Until it has
// one, lookups by this service fail with "does not expose protocol namespace".
zb::Status Manager::BindServiceNamespace(std::string_view peer, std::string_view service, std::string_view ns) {
  if (peer.empty()) return zb::Fail(EmptyPeerID());
  if (service.empty()) return zb::Fail("service name cannot be empty");
  if (ns.empty()) return zb::Fail("protocol namespace cannot be empty");
  std::unique_lock lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return zb::Fail(UnknownPeer(peer));
  it->second.service_namespaces.insert_or_assign(std::string(service), std::string(ns));
  return {};
}

// Returns the lowest free offset but does not reserve it. The caller must enter it in
// binding.offsets, under the same lock, before asking again, or the next call returns the same
// one.
zb::Result<std::uint64_t> Manager::AllocPeerExternalOffsetLocked(const PeerBinding& binding) {
  std::unordered_set<std::uint64_t> used;
  for (const auto& [ns, offset] : binding.offsets) used.insert(offset);
  // Bounding the index keeps the multiplication from overflowing. The last block starts at 2^64 -
  // 2^21, so adding the largest local id, 2^21 - 1, still fits in 64 bits.
  constexpr std::uint64_t kLastIndex = std::numeric_limits<std::uint64_t>::max() / kNamespaceOffsetStep;
  for (std::uint64_t k = kFirstExternalNamespaceIndex; k <= kLastIndex; ++k) {
    const std::uint64_t offset = k * kNamespaceOffsetStep;
    if (!used.contains(offset)) return offset;
  }
  return zb::Fail("no external namespace offsets available");
}

// Holds the exclusive lock from the lookup to the end, so readers never see a surface half applied
// while the import runs.
zb::Status Manager::ImportPeerSurface(std::string_view peer, const std::vector<ExportedService>& services) {
  if (peer.empty()) return zb::Fail(EmptyPeerID());
  const std::string p = zb::Quote(peer);
  std::unique_lock lock(mu_);
  auto found = peers_.find(peer);
  if (found == peers_.end()) return zb::Fail(UnknownPeer(peer));
  PeerBinding& binding = found->second;

  // Check and gather first: a bad service changes nothing.
  std::map<std::string, std::map<std::string, std::uint64_t>> by_namespace;
  std::map<std::string, std::string> service_namespaces;
  for (const ExportedService& svc : services) {
    if (svc.service_name.empty()) return zb::Fail(fmt::format("peer {}: service name cannot be empty", p));
    const std::string s = zb::Quote(svc.service_name);
    if (svc.protocol_namespace.empty()) {
      return zb::Fail(fmt::format("peer {} service {}: protocol namespace cannot be empty", p, s));
    }
    for (const auto& [name, local_id] : svc.schemas) {
      if (auto st = ValidateLocalID(local_id); !st) {
        return zb::Fail(zb::Error::Wrap(
            fmt::format("peer {} service {} schema {}: {}", p, s, zb::Quote(name), st.error().Text()), st.error()));
      }
      by_namespace[svc.protocol_namespace][name] = local_id;
    }
    // A service without schemas must still bring its namespace in, otherwise no offset would be
    // given to it and calls by service name would fail.
    by_namespace.try_emplace(svc.protocol_namespace);
    service_namespaces[svc.service_name] = svc.protocol_namespace;
  }

  // Apply namespace by namespace, in name order; what is applied before a
  // failure stays.
  for (const auto& [ns, schemas] : by_namespace) {
    std::uint64_t offset = 0;
    // A namespace the peer already has keeps its offset, so wire ids handed out before this import
    // remain valid.
    if (auto it = binding.offsets.find(ns); it != binding.offsets.end()) {
      offset = it->second;
    } else {
      // For a peer of another version "system" is numbered like any other namespace, in a fresh
      // block, because its ids need not match the local ones.
      if (ns != kSystemNamespace || !SharesSystem(binding)) {
        zb::Result<std::uint64_t> fresh = AllocPeerExternalOffsetLocked(binding);
        if (!fresh) {
          return zb::Fail(zb::Error::Wrap(
              fmt::format("peer {} namespace {}: {}", p, zb::Quote(ns), fresh.error().Text()), fresh.error()));
        }
        offset = *fresh;
      }
      binding.offsets.emplace(ns, offset);
    }
    for (const auto& [name, local_id] : schemas) {
      const std::uint64_t wire = offset + local_id;
      // Fails also when the same schema was imported before, so a surface cannot be imported twice
      // into one binding. A new handshake has to clear it first.
      if (!binding.by_wire.emplace(wire, PeerSchemaRef{ns, local_id}).second) {
        return zb::Fail(WireUsed(peer, ns, wire));
      }
      binding.schemas[ns][name] = local_id;
    }
  }
  // Service mappings come last, so a failure above records none of them.
  for (auto& [service, ns] : service_namespaces) binding.service_namespaces.insert_or_assign(service, ns);
  return {};
}

// Zero means not found, whether the peer, the namespace or the name is missing. It cannot be
// mistaken for an id, because ValidateLocalID rejects 0 before anything is recorded.
std::uint64_t Manager::LookupPeerLocal(std::string_view peer, std::string_view ns, std::string_view name) const {
  std::shared_lock lock(mu_);
  const PeerBinding* binding = PeerLocked(peer);
  if (binding == nullptr) return 0;
  auto in_ns = binding->schemas.find(ns);
  if (in_ns == binding->schemas.end()) return 0;
  auto it = in_ns->second.find(name);
  return it == in_ns->second.end() ? 0 : it->second;
}

// The checks run against this process's own namespaces, and by schema name only; the ids in the
// service are stored as given. The peers need not be registered.
zb::Status Manager::ExposeService(const ExportedService& service, const std::vector<std::string>& peer_ids) {
  if (service.service_name.empty()) return zb::Fail("service name cannot be empty");
  if (service.protocol_namespace.empty()) return zb::Fail("protocol namespace cannot be empty");
  std::unique_lock lock(mu_);
  const std::string& ns = service.protocol_namespace;
  if (OffsetLocked(ns) == nullptr) return zb::Fail(fmt::format("unknown protocol namespace {}", zb::Quote(ns)));
  for (const auto& [name, id] : service.schemas) {
    if (!HasSchemaLocked(ns, name)) {
      return zb::Fail(fmt::format("schema {} not found in protocol namespace {}", zb::Quote(name), zb::Quote(ns)));
    }
  }
  // An empty peer list means every peer, not none.
  ExposedServiceRule rule{service, peer_ids.empty(), {}};
  for (const std::string& id : peer_ids) {
    if (id.empty()) return zb::Fail(EmptyPeerID());
    rule.peer_ids.insert(id);
  }
  // Rules are keyed by service name, so exposing a service again replaces its peer list. Exposing
  // "shop" to "a" and then to "b" leaves only "b".
  exposed_.insert_or_assign(service.service_name, std::move(rule));
  return {};
}

// A peer that no rule admits gets an empty list, not an error. The services are copied out under
// the lock, so the result stays valid when rules change later.
zb::Result<std::vector<ExportedService>> Manager::ExportForPeer(std::string_view peer) const {
  if (peer.empty()) return zb::Fail(EmptyPeerID());
  std::vector<ExportedService> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, rule] : exposed_) {
    if (rule.all_peers || rule.peer_ids.contains(peer)) out.push_back(rule.svc);
  }
  return out;
}

bool Manager::IsServiceExposedToPeer(std::string_view peer, std::string_view service) const {
  // An empty peer is refused before the rules are read, so even a service open to all peers is not
  // exposed to it.
  if (peer.empty() || service.empty()) return false;
  std::shared_lock lock(mu_);
  auto it = exposed_.find(service);
  if (it == exposed_.end()) return false;
  return it->second.all_peers || it->second.peer_ids.contains(peer);
}

}  // namespace quillnest::protocol
