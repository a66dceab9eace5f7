// std::terminate into the crash handler.
#include "pkg/desktop/native/crash_terminate.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <boost/stacktrace.hpp>

#include "pkg/desktop/native/crash.h"

namespace quillnest::desktop::native {
namespace {

// The installed handler; read by the terminate handler, which takes a copy
// under the lock so that a replacement cannot free it meanwhile.
std::mutex g_mu;
std::shared_ptr<CrashHandler> g_handler;  // guarded by g_mu

// What was thrown, as text.
std::string ThrownText() {
  const std::exception_ptr thrown = std::current_exception();
  if (!thrown) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

[[noreturn]] void OnTerminate() {
  std::shared_ptr<CrashHandler> handler;
  {
    std::lock_guard lock(g_mu);
    handler = g_handler;
  }
  if (handler) {
    try {
      PanicDetails details;
      details.error = ThrownText();
      details.time = zarvo::base::Time::Now();
      details.stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
      // Only the terminating thread's stack can be read from here.
      details.full_stack = details.stack;
      handler->Handle(details);
    } catch (...) {
      // The program goes down whatever the report did.
    }
  }
  std::abort();
}

}  // namespace

void InstallTerminateHandler(std::shared_ptr<CrashHandler> handler) {
  {
    std::lock_guard lock(g_mu);
    g_handler = std::move(handler);
  }
  std::set_terminate(&OnTerminate);
}

}  // namespace quillnest::desktop::native
