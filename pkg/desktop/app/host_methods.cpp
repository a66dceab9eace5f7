// The page's calls to the desktop host: the check of who asks, the typed
// dispatch and the one reply shape.
#include "pkg/desktop/app/host_methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "pkg/desktop/shell/shell.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace wc = wendrel::concurrency;

ZARVO_RECORD_DEFINE(NoParams, "desktop");
ZARVO_RECORD_DEFINE(NoResult, "desktop");

namespace {

// One call as the page posts it.
struct HostCall {
  std::string id;
  std::string method;
  zs::RawJSON params;
};
ZARVO_RECORD(HostCall, "desktop", ZARVO_FIELD(id, "Id", R"(json:"id")"),
             ZARVO_FIELD(method, "Method", R"(json:"method")"), ZARVO_FIELD(params, "Params", R"(json:"params")"));

zt::JSONReadOptions Strict() {
  zt::JSONReadOptions o;
  o.mode = zt::JSONMode::kStrict;
  return o;
}

// The reply event's data; a result's text goes in as it is (a clipboard
// image runs to tens of megabytes, not worth parsing back only to write it
// out again).
std::string ReplyJSON(const std::string& id, const std::string& method, const zb::Result<std::string>& result) {
  std::string text = R"({"id":)";
  zb::AppendJSONQuoted(text, id);
  text += R"(,"method":)";
  zb::AppendJSONQuoted(text, method);
  text += R"(,"error":)";
  zb::AppendJSONQuoted(text, result ? std::string_view() : std::string_view(result.error().Text()));
  if (result && !result->empty()) {
    text += R"(,"result":)";
    text += *result;
  }
  text += '}';
  return text;
}

// Sends the first answer to the window, from a job of its own: dispatching
// waits for the page, which an answer given on the UI thread must not.
RawAnswer ReplyTo(transport::TransportWindowPtr window, std::string id, std::string method) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [window = std::move(window), id = std::move(id), method = std::move(method),
          answered](zb::Result<std::string> result) {
    if (answered->exchange(true)) return;
    wc::Go([window, text = ReplyJSON(id, method, result)]() mutable {
      window->DispatchEvent(kHostReplyEvent, std::move(text));
    });
  };
}

}  // namespace

namespace internal {

zb::Result<std::string> EncodeResult(const zs::NativeType* type, const void* value) {
  if (type == zs::TypeOf<NoResult>()) return std::string();
  return zt::MarshalJSON(type, value);
}

}  // namespace internal

HostMethods::HostMethods(HostMethodsOptions options) : options_(std::move(options)) {}

void HostMethods::Add(std::string name, RunOn where, const zs::NativeType* request_type, MakeRequest make_request,
                      Run run) {
  auto method = std::make_shared<const Method>(Method{where, request_type, make_request, std::move(run)});
  std::unique_lock lk(mu_);
  if (!methods_.try_emplace(name, std::move(method)).second) {
    throw std::logic_error(fmt::format(kFmtHostMethodTwice, zb::Quote(name)));
  }
}

bool HostMethods::HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                                   const transport::MessageOrigin& origin) const {
  if (!message.starts_with(kHostCallPrefix)) return false;
  // Only the application's own page in the main window may call.
  if (!window || window->Name() != options_.main_window_name || !origin.main_frame) return true;
  if (std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin.page_origin) ==
      options_.allowed_origins.end()) {
    return true;
  }
  message.remove_prefix(kHostCallPrefix.size());
  Call(window, message);
  return true;
}

void HostMethods::Call(const transport::TransportWindowPtr& window, std::string_view text) const {
  HostCall call;
  if (zb::Status read = zt::UnmarshalJSON(text, call, Strict()); !read) {
    // The strict read refuses the whole call for a fault inside its params
    // (a repeated member): that call is still answered, under the id and
    // method a forgiving read finds.
    const auto* where = read.error().As<zt::JSONError>();
    HostCall loose;
    if (where == nullptr || !where->pointer.starts_with("/params") || !zt::UnmarshalJSON(text, loose) ||
        loose.id.empty() || loose.method.empty()) {
      return;
    }
    ReplyTo(window, loose.id,
            loose.method)(zb::Fail(fmt::format(kFmtBadHostParams, zb::Quote(loose.method), read.error().Text())));
    return;
  }
  if (call.id.empty() || call.method.empty()) return;
  RawAnswer answer = ReplyTo(window, call.id, call.method);

  std::shared_ptr<const Method> method;
  {
    std::shared_lock lk(mu_);
    if (auto it = methods_.find(call.method); it != methods_.end()) method = it->second;
  }
  if (!method) {
    answer(zb::Fail(fmt::format(kFmtUnknownHostMethod, zb::Quote(call.method))));
    return;
  }
  std::shared_ptr<void> request = method->make_request();
  const std::string& params = call.params.text();
  if (!params.empty() && params != "null") {
    if (auto st = zt::UnmarshalJSON(params, method->request_type, request.get(), Strict()); !st) {
      answer(zb::Fail(fmt::format(kFmtBadHostParams, zb::Quote(call.method), st.error().Text())));
      return;
    }
  }

  // An answer already given stands: a method that answered, then threw,
  // keeps its answer.
  auto run = [method, name = std::move(call.method)](std::shared_ptr<void> req, RawAnswer ans) {
    try {
      method->run(std::move(req), ans);
    } catch (...) {
      ans(zb::Fail(fmt::format(kFmtHostMethodPanicked, zb::Quote(name), wc::DescribePanic(std::current_exception()))));
      throw;
    }
  };
  if (method->where == RunOn::kCallingJob) {
    run(std::move(request), std::move(answer));
    return;
  }
  const bool posted = options_.post_to_ui && options_.post_to_ui([run, request, answer]() mutable {
    run(std::move(request), std::move(answer));
  });
  if (!posted) answer(zb::Fail(std::string(shell::kErrNotStarted)));
}

}  // namespace quillnest::desktop::app
