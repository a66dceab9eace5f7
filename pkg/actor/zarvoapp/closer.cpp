// Closing script runtimes off the caller's path: see closer.h.
#include "pkg/actor/zarvoapp/closer.h"

#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/script/runtime.h"

namespace quillnest::zarvoapp {

namespace wc = wendrel::concurrency;

RuntimeCloser::RuntimeCloser() : in_flight_(std::make_shared<wc::WaitGroup>()) {}

RuntimeCloser::~RuntimeCloser() { Wait(); }

void RuntimeCloser::CloseLater(std::shared_ptr<zarvo::script::Runtime> runtime) {
  if (!runtime) return;
  in_flight_->Add();
  wc::Go([runtime = std::move(runtime), in_flight = in_flight_]() mutable {
    // Counted down however the close ends, so that a Wait never hangs on it.
    struct Finished {
      wc::WaitGroup& group;
      ~Finished() { group.Done(); }
    } finished{*in_flight};
    (void)runtime->Close();
    runtime.reset();  // the program's memory goes here, before the count drops
  });
}

void RuntimeCloser::Wait() const { in_flight_->Wait(); }

}  // namespace quillnest::zarvoapp
