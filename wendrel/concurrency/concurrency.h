// The threading model of the process, and the toolkit that implements it.
//
// Tasks. Every "task of its own" is a Job on the elastic Runner
// (DefaultRunner(), or Go(job)): an idle thread takes it, or a new thread is
// started while fewer threads are runnable than the process has cores
// (AvailableCores: affinity mask and cgroup quota); beyond that it queues for
// the busy threads. Idle threads exit after a while. No other module starts
// a raw thread.
//
// Blocking. Jobs may block (await a reply, a promise, a bounded queue with a
// time-out), so there is no fixed-size pool: every such wait opens a
// BlockingScope as it parks, the thread stops counting as runnable and a
// queued job gets a thread at once. CPU-bound jobs never grow the pool.
//
// Wait-for. Lanes and the runtime's tasks are WaitNodes; a blocking wait
// publishes which node it waits on, and a call or a wait that would close a
// cycle is refused at once with the "waiting on its caller" error instead of
// hanging (wait_for.h).
//
// Lanes. Work that must run one item at a time and in order (an actor's owner,
// system, reply and named lanes) goes through a serial executor: a queue that
// schedules one drain job on the runner while it has work, and none while it
// is empty (serial_lane.h: SerialExecutor runs jobs on it, a cell's lanes run
// calls on it). Senders put items into the lane's inbox without a lock
// (lane_inbox.h); only the one whose item wakes an idle lane takes its lock.
// Handlers on a lane may block; an idle lane costs no thread.
//
// Spinning. A thread about to park for something that usually comes within
// microseconds (a worker's next job, a call's answer) polls for it briefly
// first (spin.h), within a ration of cores for each kind of wait.
//
// Time. Every delay and time-out goes through a Clock. The real clock has one
// timer thread for the whole process and hands due callbacks to the runner;
// tests use a FakeClock (testing/fake_clock.h, a test-support library) and
// move time with Advance. Blocking waits with a time-out (Signal::WaitFor,
// BoundedQueue::PopFor, ...) take the clock too.
//
// Completion. Waiting that can complete by callback does: Signal::OnNotify,
// context cancellation, promise continuations. Callbacks are safe to register
// from any thread and are never called while a lock of this toolkit is held;
// a callback registered on something already complete runs at once on the
// registering thread.
//
// Cancellation. A Context (shared, passed first) ends by cancel, deadline or
// parent; children follow by callback.
//
// Faults. A job, lane job or callback that throws is caught and reported to
// the runner's panic hook; the thread and the lane carry on.
#pragma once

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/lane_inbox.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/concurrency/serial_lane.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/spin.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/concurrency/wait_group.h"
