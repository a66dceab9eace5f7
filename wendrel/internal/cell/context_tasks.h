// The work that three context operations hand on: the timer behind After,
// the expose functions of a domain handle, and the delivery task of an
// event-kind subscription.
//
// None of them holds a thread while it waits: a timer is a callback on the
// clock's timer thread, cancelled by the cell's done signal; only an event
// subscription runs a task of its own, which sleeps on the subscription's
// queue and calls the subscriber there, one event at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/event.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/actor/envelope.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::cell {

class Cell;
class EventBus;

// How long the discovery record of an exposed domain is leased for.
inline constexpr concurrency::Duration kDiscoveryLease = std::chrono::seconds(60);
// Appended to the namespace to form the instance group of that record.
inline constexpr std::string_view kDefaultGroupSuffix = "-default";

// Delivers `call_id` with `payload` to the cell's own actor once `delay` has
// passed on the cell's clock, unless the cell is done first. Each call arms
// a timer of its own; timers of the same call id do not replace each other.
// Fails (kErrAfterNotAvailable) only without a delivery host.
zarvo::base::Status StartTimer(const std::shared_ptr<Cell>& cell, concurrency::Duration delay, std::string call_id,
                               zarvo::schema::Any payload);

// The lane a timer's self-call asks for: the lane registered for the timer,
// else the handler's own lane when it has one, else "owner".
std::string TimerLane(const Cell& cell, std::string_view call_id);

// The self-call a timer sends: a call frame from the actor to itself whose
// body is the payload when that is a byte string, with the one header
// "wendrel.loop" naming `lane`, carrying the payload as it is.
actor::Envelope TimerEnvelope(const Cell& cell, std::string_view call_id, const zarvo::schema::Any& payload,
                              const std::string& lane);

// A handle for the domain `name` of the cell's actor. Expose makes the actor
// the global service of that name (through the service host, else the
// cell's service registry), announces it to discovery for kDiscoveryLease
// when the cell has a provider and a namespace, and records it in the cell's
// services; ExposeChildren makes it a service scoped to the actor's
// descendants and records it in the cell's child services.
actor::DomainHandle NewDomainHandle(const std::shared_ptr<Cell>& cell, std::string name);

// Subscribes to every event of `kind` on `bus` (the cell's) and starts the task
// that hands them to `callback`, one at a time and in order, on that task
// (beside the actor's lanes: the callback guards whatever state it shares
// with the handlers). The subscription ends with the returned cancel
// function, or when the actor's current lifecycle ends. The cancel function
// returns once no callback runs any more, so the caller may free what the
// callback uses; called from the callback itself it returns at once, and no
// further callback starts. A callback that throws is logged and the next
// event is still delivered.
concurrency::CancelFunc StartEventDelivery(const std::shared_ptr<Cell>& cell, EventBus& bus, std::string kind,
                                           actor::EventCallback callback);

}  // namespace wendrel::internal::cell
