// The container's own callables, served by the root cell: following the
// events of a service or of one actor as a stream, the event bus's
// statistics, reading and watching an actor's published components, and one
// cell's queue and lane statistics.
//
// They are registered at construction, in a fixed order (the three event
// callables, the two projection callables, then the cell statistics), so
// that the schema ids the schema set gives their records automatically are
// the same on every run: clients carry them as constants.
//
// Who may see what: a public event kind or component is open to every
// caller; a diagnostic or admin one only to a caller whose role is exactly
// "admin" (a dotted role below it is not enough); an internal one to nobody.
// The statistics callables show every actor's traffic and are therefore
// diagnostic themselves.
//
// Private to wendrel/app; the records are described here for the codecs and
// the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/id/identity.h"
#include "wendrel/invoke/pending_table.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::app {

class AppImpl;

// Call ids, in registration order.
inline constexpr std::string_view kCallEventsSubscribeService = "wendrel.events.subscribe_service";
inline constexpr std::string_view kCallEventsSubscribeInstance = "wendrel.events.subscribe_instance";
inline constexpr std::string_view kCallEventsStats = "wendrel.events.stats";
inline constexpr std::string_view kCallProjectionGet = "wendrel.projection.get";
inline constexpr std::string_view kCallProjectionWatch = "wendrel.projection.watch";
inline constexpr std::string_view kCallCellStats = "wendrel.cell.stats";

// Codes at the front of refusals.
inline constexpr std::string_view kCodePolicyDenied = "wendrel.policy.denied";
inline constexpr std::string_view kCodeNoEventBus = "wendrel.event.no_bus";

// The only role that sees diagnostic and admin kinds, components and
// callables.
inline constexpr std::string_view kRoleAdmin = "admin";
// The role of the system's own actors; it may read the event statistics.
inline constexpr std::string_view kRoleSystem = "system";

// How long a read waits for an actor that has never published to publish
// once asked to: an actor whose projection is empty publishes nothing, and
// the read must not wait for ever.
inline constexpr concurrency::Duration kProjectionReadTimeout = std::chrono::seconds(5);

// --- Event subscription ---------------------------------------------------

struct EventSubscribeServiceReq {
  std::string ServiceName;
  std::string Kind;
};
ZARVO_RECORD_AS(EventSubscribeServiceReq, "eventSubscribeServiceReq", "app",
                ZARVO_FIELD(ServiceName, "ServiceName", R"(json:"serviceName")"),
                ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"));

struct EventSubscribeInstanceReq {
  std::string ActorId;
  std::string Kind;
};
ZARVO_RECORD_AS(EventSubscribeInstanceReq, "eventSubscribeInstanceReq", "app",
                ZARVO_FIELD(ActorId, "ActorId", R"(json:"actorId")"), ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"));

struct EventStatsReq {};
ZARVO_RECORD_AS(EventStatsReq, "eventStatsReq", "app");

// One subscription of the event bus.
struct EventStatsSub {
  std::uint64_t SubID = 0;
  std::string Flavor;  // "service", "instance" or "kind"
  std::string Match;   // service name or actor id; empty for a kind subscription
  std::string Kind;
  std::string Subject;
  std::string Role;
  zarvo::schema::Int Backlog;
  std::int64_t Drops = 0;
  std::string Created;  // RFC 3339 with nanoseconds
};
ZARVO_RECORD_AS(EventStatsSub, "eventStatsSub", "app", ZARVO_FIELD(SubID, "SubID", R"(json:"subId")"),
                ZARVO_FIELD(Flavor, "Flavor", R"(json:"flavor")"), ZARVO_FIELD(Match, "Match", R"(json:"match")"),
                ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"), ZARVO_FIELD(Subject, "Subject", R"(json:"subject")"),
                ZARVO_FIELD(Role, "Role", R"(json:"role")"), ZARVO_FIELD(Backlog, "Backlog", R"(json:"backlog")"),
                ZARVO_FIELD(Drops, "Drops", R"(json:"drops")"), ZARVO_FIELD(Created, "Created", R"(json:"created")"));

// One runtime event ring that has overwritten records.
struct EventStatsRing {
  std::string ActorID;
  zarvo::schema::Int Len;
  zarvo::schema::Int Capacity;
  std::uint64_t Evicted = 0;
};
ZARVO_RECORD_AS(EventStatsRing, "eventStatsRing", "app", ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
                ZARVO_FIELD(Len, "Len", R"(json:"len")"), ZARVO_FIELD(Capacity, "Capacity", R"(json:"capacity")"),
                ZARVO_FIELD(Evicted, "Evicted", R"(json:"evicted")"));

// One runtime event subscriber that has lost records.
struct EventStatsStoreSub {
  std::string ActorID;
  std::vector<std::string> Kinds;  // watch kind names
  std::uint64_t Dropped = 0;
  zarvo::schema::Int BufferCap;
};
ZARVO_RECORD_AS(EventStatsStoreSub, "eventStatsStoreSub", "app", ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
                ZARVO_FIELD(Kinds, "Kinds", R"(json:"kinds,omitempty")"),
                ZARVO_FIELD(Dropped, "Dropped", R"(json:"dropped")"),
                ZARVO_FIELD(BufferCap, "BufferCap", R"(json:"bufferCap")"));

// The three lists are never null: empty when there is nothing to report.
struct EventStatsResp {
  std::vector<EventStatsSub> Subscriptions;
  std::vector<EventStatsRing> Rings;
  std::vector<EventStatsStoreSub> StoreSubs;
};
ZARVO_RECORD_AS(EventStatsResp, "eventStatsResp", "app",
                ZARVO_FIELD(Subscriptions, "Subscriptions", R"(json:"subscriptions")"),
                ZARVO_FIELD(Rings, "Rings", R"(json:"rings")"),
                ZARVO_FIELD(StoreSubs, "StoreSubs", R"(json:"storeSubs")"));

// --- Projections ----------------------------------------------------------

// The actor path names an actor by id (32 hexadecimal digits), else by
// global service name, else by actor type. The schema id is accepted and
// not used.
struct ProjectionGetReq {
  std::string ActorPath;
  std::string Component;
  std::uint64_t SchemaID = 0;
};
ZARVO_RECORD_AS(ProjectionGetReq, "projectionGetReq", "app", ZARVO_FIELD(ActorPath, "ActorPath", R"(json:"actorPath")"),
                ZARVO_FIELD(Component, "Component", R"(json:"component")"),
                ZARVO_FIELD(SchemaID, "SchemaID", R"(json:"schemaId")"));

struct ProjectionWatchReq {
  std::string ActorPath;
  std::string Component;
  std::uint64_t SchemaID = 0;
};
ZARVO_RECORD_AS(ProjectionWatchReq, "projectionWatchReq", "app",
                ZARVO_FIELD(ActorPath, "ActorPath", R"(json:"actorPath")"),
                ZARVO_FIELD(Component, "Component", R"(json:"component")"),
                ZARVO_FIELD(SchemaID, "SchemaID", R"(json:"schemaId")"));

// --- Cell statistics ------------------------------------------------------

struct CellStatsReq {
  std::string ActorPath;
};
ZARVO_RECORD_AS(CellStatsReq, "cellStatsReq", "app", ZARVO_FIELD(ActorPath, "ActorPath", R"(json:"actorPath")"));

struct QueueStats {
  zarvo::schema::Int Depth;
  zarvo::schema::Int Capacity;
};
ZARVO_RECORD(QueueStats, "app", ZARVO_FIELD(Depth, "Depth", R"(json:"depth")"),
             ZARVO_FIELD(Capacity, "Capacity", R"(json:"capacity")"));

struct LaneTimingEntry {
  std::string CallID;
  std::uint64_t WaitNs = 0;
  std::uint64_t ExecNs = 0;
};
ZARVO_RECORD(LaneTimingEntry, "app", ZARVO_FIELD(CallID, "CallID", R"(json:"callID")"),
             ZARVO_FIELD(WaitNs, "WaitNs", R"(json:"waitNs")"), ZARVO_FIELD(ExecNs, "ExecNs", R"(json:"execNs")"));

struct LaneTimingStats {
  zarvo::schema::Int Count;
  std::uint64_t WaitP50Ns = 0;
  std::uint64_t WaitP99Ns = 0;
  std::uint64_t WaitMaxNs = 0;
  std::uint64_t ExecP50Ns = 0;
  std::uint64_t ExecP99Ns = 0;
  std::uint64_t ExecMaxNs = 0;
  std::vector<LaneTimingEntry> Recent;  // oldest first; left out when empty
};
ZARVO_RECORD(LaneTimingStats, "app", ZARVO_FIELD(Count, "Count", R"(json:"count")"),
             ZARVO_FIELD(WaitP50Ns, "WaitP50Ns", R"(json:"waitP50Ns")"),
             ZARVO_FIELD(WaitP99Ns, "WaitP99Ns", R"(json:"waitP99Ns")"),
             ZARVO_FIELD(WaitMaxNs, "WaitMaxNs", R"(json:"waitMaxNs")"),
             ZARVO_FIELD(ExecP50Ns, "ExecP50Ns", R"(json:"execP50Ns")"),
             ZARVO_FIELD(ExecP99Ns, "ExecP99Ns", R"(json:"execP99Ns")"),
             ZARVO_FIELD(ExecMaxNs, "ExecMaxNs", R"(json:"execMaxNs")"),
             ZARVO_FIELD(Recent, "Recent", R"(json:"recent,omitempty")"));

struct LaneStats {
  std::string Name;
  zarvo::schema::Int Depth;
  zarvo::schema::Int Capacity;  // 0 for the pure lane, which has no queue
  zarvo::schema::Int HighWater;
  bool Busy = false;
  std::uint64_t BusyForNs = 0;
  LaneTimingStats Timing;
};
ZARVO_RECORD(LaneStats, "app", ZARVO_FIELD(Name, "Name", R"(json:"name")"),
             ZARVO_FIELD(Depth, "Depth", R"(json:"depth")"), ZARVO_FIELD(Capacity, "Capacity", R"(json:"capacity")"),
             ZARVO_FIELD(HighWater, "HighWater", R"(json:"highWater")"), ZARVO_FIELD(Busy, "Busy", R"(json:"busy")"),
             ZARVO_FIELD(BusyForNs, "BusyForNs", R"(json:"busyForNs")"),
             ZARVO_FIELD(Timing, "Timing", R"(json:"timing")"));

struct CellStats {
  std::string ActorID;
  std::string ActorType;  // empty when the cell has no actor
  std::string State;
  QueueStats OwnerQueue;
  QueueStats SystemQueue;
  QueueStats ReplyQueue;
  zarvo::schema::Int PendingInvokes;
  invoke::InvokeStats Invoke;
  std::vector<LaneStats> Lanes;  // in the cell's order (by name)
};
ZARVO_RECORD(CellStats, "app", ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
             ZARVO_FIELD(ActorType, "ActorType", R"(json:"actorType")"), ZARVO_FIELD(State, "State", R"(json:"state")"),
             ZARVO_FIELD(OwnerQueue, "OwnerQueue", R"(json:"ownerQueue")"),
             ZARVO_FIELD(SystemQueue, "SystemQueue", R"(json:"systemQueue")"),
             ZARVO_FIELD(ReplyQueue, "ReplyQueue", R"(json:"replyQueue")"),
             ZARVO_FIELD(PendingInvokes, "PendingInvokes", R"(json:"pendingInvokes")"),
             ZARVO_FIELD(Invoke, "Invoke", R"(json:"invoke")"), ZARVO_FIELD(Lanes, "Lanes", R"(json:"lanes")"));

// --- Shared rules ---------------------------------------------------------

// Whether a caller with `identity` may see something declared with
// `visibility`: public to all, diagnostic and admin only to the role
// "admin" exactly, internal to nobody.
bool VisibleTo(actor::Visibility visibility, const id::Identity& identity);

// Registers the container's callables on its own table, in the fixed order.
// A failure reads "register <call id>: <cause>".
zarvo::base::Status RegisterRuntimeCallables(AppImpl& app);

}  // namespace wendrel::app
