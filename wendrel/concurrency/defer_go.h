// Handing work on to the thread that hands it on.
//
// A job that starts another job and ends right after would wake a second
// thread for it and go idle itself. The wake-up (a futex wake, and on an
// idle core an interrupt to bring that core back) costs more than most of
// the work handed on, and the two threads then pass the call's data between
// their caches. Inside a DeferGoScope the jobs this thread starts with Go on
// its own runner are kept by the thread, without a lock or a wake-up, and it
// runs them, oldest first, as soon as its current job returns.
#pragma once

namespace wendrel::concurrency {

// While open on a thread of a runner, Go on that runner from this thread
// hands the job to this thread, to run when its current job returns; Go on
// another runner, and any Go off a runner's threads, is unchanged. Should
// the thread block in a runtime wait (BlockingScope) or start to spin for
// one (HandOffDeferred) before its job returns, the jobs it holds go to the
// runner as ordinary ones, since the wait may be for them.
//
// Only for a job that ends right after the scope: nothing else gives the
// held jobs a thread while the job computes on. Scopes nest; each belongs
// to its thread.
class DeferGoScope {
 public:
  DeferGoScope();
  ~DeferGoScope();
  DeferGoScope(const DeferGoScope&) = delete;
  DeferGoScope& operator=(const DeferGoScope&) = delete;
};

}  // namespace wendrel::concurrency
