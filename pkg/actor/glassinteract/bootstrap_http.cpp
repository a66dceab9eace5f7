// The HTTP bootstrap route.
#include "pkg/actor/glassinteract/bootstrap_http.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "pkg/actor/glassinteract/api.h"
#include "pkg/domain/gen/glass.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::glassinteract {

namespace gw = wendrel::gateway;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;

namespace {

// Turns an HTTP POST into one actor call and turns the call's outcome into a JSON response. The
// handler rejects bad requests before invoking anything. After that, a timer and the call's ready
// callback share one Once, so the first to send decides the response. A failed call's text is used
// only to choose a status and a fixed message.
constexpr std::chrono::seconds kInvokeTimeout{15};

gw::HttpResponse JSONResponse(int status, std::string body) {
  gw::HttpResponse out;
  out.status = status;
  out.headers.Set("Content-Type", "application/json");
  out.body = std::move(body);
  return out;
}

// Quoting the message keeps the body valid JSON: "method not allowed" gives {"error":"method not
// allowed"} and a newline.
gw::HttpResponse ErrorResponse(int status, std::string_view message) {
  std::string body = "{\"error\":";
  zarvo::base::AppendJSONQuoted(body, message);
  body += "}\n";
  return JSONResponse(status, std::move(body));
}

// Answers a request once, whichever of the reply and the time-out comes first.
struct Once {
  gw::Responder respond;
  std::atomic<bool> done{false};
  void Send(gw::HttpResponse r) {
    // exchange returns the previous value, so just the first caller sees false and responds, even
    // when two threads arrive together.
    if (!done.exchange(true)) respond(std::move(r));
  }
};

}  // namespace

// Matches by substring, so a prefixed text such as "x: invalid key" still gives 401. The first
// match wins, and an unknown text gives 502.
int BootstrapErrorStatus(std::string_view text) {
  if (text.find("invalid key") != std::string_view::npos) return 401;
  if (text.find("no bootstrap key configured") != std::string_view::npos) return 503;
  return 502;
}

// Tests the same phrases in the same order as BootstrapErrorStatus; change both together, or
// status and message disagree.
std::string BootstrapErrorMessage(std::string_view text) {
  if (text.find("invalid key") != std::string_view::npos) return "invalid bootstrap key";
  if (text.find("no bootstrap key configured") != std::string_view::npos) return "bootstrap not configured";
  return "bootstrap failed";
}

gw::HttpHandler BootstrapHandler(wendrel::app::App& app) {
  return [&app](gw::HttpRequest& req, gw::Responder respond) {
    if (req.method != "POST") {
      gw::HttpResponse out = ErrorResponse(405, "method not allowed");
      out.headers.Set("Allow", "POST");
      return respond(std::move(out));
    }
    // A body of exactly 16384 bytes passes and 16385 gets 413, before any JSON is parsed.
    if (req.body.size() > kBootstrapBodyLimit) return respond(ErrorResponse(413, "request body too large"));
    domain::GlassBootstrapReq body;
    if (!zarvo::transport::UnmarshalJSON(req.body, body)) return respond(ErrorResponse(400, "invalid request body"));
    const wendrel::actor::RefPtr glass = app.LookupService(kServiceName);
    if (!glass) return respond(ErrorResponse(503, "glassinteract service unavailable"));
    wendrel::actor::CallPtr call = app.InvokeAsCaller(nullptr, glass, kCallBootstrap, body);
    if (!call) return respond(ErrorResponse(502, "invoke failed"));
    auto once = std::make_shared<Once>();
    once->respond = std::move(respond);
    // Armed before WhenReady because the ready callback captures the timer to stop it.
    wc::Timer timer = wc::RealClock().AfterFunc(kInvokeTimeout, [once, call] {
      call->Cancel();
      once->Send(ErrorResponse(502, "bootstrap failed"));
    });
    // Stop's result can be ignored: if the timer already fired, Once drops the later response.
    call->WhenReady([once, call, timer] {
      (void)timer.Stop();
      zarvo::base::Result<zs::Any> v = call->Final(wc::Background());
      (void)call->Close();
      if (!v)
        return once->Send(
            ErrorResponse(BootstrapErrorStatus(v.error().Text()), BootstrapErrorMessage(v.error().Text())));
      domain::GlassBootstrapResp resp;
      bool decoded = false;
      // The reply may hold the record itself or its JSON bytes; any other type leaves decoded
      // false and ends in 502.
      if (const auto* r = v->Get<domain::GlassBootstrapResp>()) {
        resp = *r;
        decoded = true;
      } else if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
        decoded = static_cast<bool>(zarvo::transport::UnmarshalJSON(b->str(), resp));
      }
      if (!decoded) return once->Send(ErrorResponse(502, "invalid bootstrap response"));
      zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(resp);
      if (!json) return once->Send(ErrorResponse(502, "invalid bootstrap response"));
      once->Send(JSONResponse(200, *json + "\n"));
    });
  };
}

}  // namespace quillnest::glassinteract
