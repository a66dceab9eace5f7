// The one channel through which the page calls the desktop host: a table
// of named methods, each with a typed request and a typed result, that the
// desktop's parts (the native services, the login, the updates, the
// browsers) fill at start.
//
// Wire. The page posts, over the main window's own message channel,
//   "quillnest-host:" {"id": "...", "method": "...", "params": {...}}
// ("params" may be left out for a method that takes none) and, once the
// call has passed the check below, gets exactly one event
// "quillnest:host-reply" back:
//   {"id": "...", "method": "...", "error": "", "result": ...}
// "error" is empty on success and holds the failure's text otherwise;
// "result" is there only when the call succeeded and its method answers
// something. Params are read once, into the method's request record, by
// the record codec's strict mode (exact keys; a repeated key, a value of
// the wrong type or a request that is no object fails): that failure, like
// an unknown method, is answered as an error of our own. A message with
// the prefix from any window but the main one, from a frame inside the
// page, from an origin the application's pages do not come from, or that
// is no call at all (not JSON, no id or method) is dropped without an
// answer or a log line: nobody who may ask sent it.
//
// Threads. A method runs either on the job that handed the message over
// (the runner's; it may block, saying so with a BlockingScope) or on the
// window's UI thread, posted there without anyone waiting; either kind may
// answer later, from any thread, through its Answer. Replies are
// dispatched to the page from a job of their own, never from the UI
// thread or the caller's. A method that throws is answered with the
// panic's text, and the exception goes on to the thread's own panic guard,
// which reports it.
//
// Registration happens at start, before the main window shows a page;
// calls look methods up concurrently. mu_ (a reader-writer lock) guards
// the table: written by Register, read by each call; no method runs under
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/desktop/transport/transport_window.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::desktop::app {

inline constexpr std::string_view kHostCallPrefix = "quillnest-host:";
inline constexpr std::string_view kHostReplyEvent = "quillnest:host-reply";

// Fixed texts (method names quoted as Go's %q).
inline constexpr std::string_view kFmtUnknownHostMethod = "desktop: unknown host method {}";
inline constexpr std::string_view kFmtBadHostParams = "desktop: bad params for {}: {}";
inline constexpr std::string_view kFmtHostMethodTwice = "desktop: host method {} registered twice";
inline constexpr std::string_view kFmtHostMethodPanicked = "desktop: host method {} panicked: {}";

// The request of a method that takes nothing, and the result of one that
// answers nothing (its reply carries no "result").
struct NoParams {};
ZARVO_RECORD_DECLARE(NoParams);
struct NoResult {};
ZARVO_RECORD_DECLARE(NoResult);

// Where a method runs.
enum class RunOn {
  kCallingJob,  // the runner job that handed the page's message over
  kUIThread,    // posted to the window's UI thread
};

// Answers one call: the first answer is sent, later ones are dropped.
// Copyable, callable from any thread, and it outlives the table.
using RawAnswer = std::function<void(zarvo::base::Result<std::string> result_json)>;

namespace internal {
// The result's JSON text; empty for NoResult.
zarvo::base::Result<std::string> EncodeResult(const zarvo::schema::NativeType* type, const void* value);
}  // namespace internal

template <class Res>
class Answer {
 public:
  explicit Answer(RawAnswer raw) : raw_(std::move(raw)) {}
  void operator()(zarvo::base::Result<Res> result) const {
    if (!result) {
      raw_(zarvo::base::Fail(result.error()));
      return;
    }
    raw_(internal::EncodeResult(zarvo::schema::TypeOf<Res>(), &*result));
  }

 private:
  RawAnswer raw_;
};

struct HostMethodsOptions {
  // Only this window's page may call.
  std::string main_window_name;
  // The origins the application's pages come from.
  std::vector<std::string> allowed_origins;
  // Posts a job to the UI thread; false once (or while) no loop runs it.
  // Empty, or false: a UI-thread method answers "desktop: not started".
  std::function<bool(std::function<void()>)> post_to_ui;
};

class HostMethods {
 public:
  explicit HostMethods(HostMethodsOptions options);

  // A method that answers through `answer`, now or later. Req and Res are
  // described records (NoParams, NoResult for none). A name registered
  // twice is a programming error: std::logic_error.
  template <class Req, class Res = NoResult>
  requires zarvo::schema::Describable<Req> && zarvo::schema::Describable<Res>
  void RegisterLater(std::string_view name, RunOn where,
                     std::type_identity_t<std::function<void(Req request, Answer<Res> answer)>> run) {
    Add(
        std::string(name), where, zarvo::schema::TypeOf<Req>(),
        +[]() -> std::shared_ptr<void> { return std::make_shared<Req>(); },
        [run = std::move(run)](std::shared_ptr<void> request, RawAnswer answer) {
          run(std::move(*static_cast<Req*>(request.get())), Answer<Res>(std::move(answer)));
        });
  }

  // A method on the calling job that answers with what it returns.
  template <class Req, class Res = NoResult>
  requires zarvo::schema::Describable<Req> && zarvo::schema::Describable<Res>
  void Register(std::string_view name,
                std::type_identity_t<std::function<zarvo::base::Result<Res>(const Req& request)>> run) {
    RegisterLater<Req, Res>(name, RunOn::kCallingJob,
                            [run = std::move(run)](Req request, Answer<Res> answer) { answer(run(request)); });
  }

  // Takes a raw message of a page when it carries the prefix (true, even
  // when it is dropped); false leaves it to the window channel.
  bool HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                        const transport::MessageOrigin& origin) const;

 private:
  using Run = std::function<void(std::shared_ptr<void> request, RawAnswer answer)>;
  using MakeRequest = std::shared_ptr<void> (*)();
  struct Method {
    RunOn where;
    const zarvo::schema::NativeType* request_type;
    MakeRequest make_request;
    Run run;
  };

  void Add(std::string name, RunOn where, const zarvo::schema::NativeType* request_type, MakeRequest make_request,
           Run run);
  void Call(const transport::TransportWindowPtr& window, std::string_view call) const;

  const HostMethodsOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Method>, std::less<>> methods_;  // guarded by mu_
};

}  // namespace quillnest::desktop::app
