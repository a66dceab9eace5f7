// Telling the runner that a thread blocks.
//
// Every blocking wait of the runtime (a call's answer, a signal, a promise,
// a bounded queue, a wait group) opens a BlockingScope as it parks. On a
// thread of a Runner the thread then stops counting as runnable, and a job
// that is queued for want of a runnable thread gets one at once; when the
// wait ends the thread counts again. Nested scopes count once. Off the
// runner's threads a scope does nothing.
//
// This is what lets the runner keep no more runnable threads than there are
// cores without ever starving a job that others are blocked waiting for: a
// CPU-bound job never opens a scope, so it never makes the pool grow.
#pragma once

namespace wendrel::concurrency {

// Hands the jobs the calling thread queued with Runner::GoDeferred, if any,
// to threads now: the thread is about to wait, maybe for what they do. A
// BlockingScope does it too; this is for a wait that spins first.
void HandOffDeferred();

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace wendrel::concurrency
