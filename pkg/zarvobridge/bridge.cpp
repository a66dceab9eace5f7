#include "pkg/zarvobridge/bridge.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wendrel/actor/relay.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::zarvobridge {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

constexpr std::string_view kErrNotFound = "callable {} not found";
constexpr std::string_view kErrMarshal = "marshal payload: ";
constexpr std::string_view kErrNilCall = "invoke {} returned nil call";
constexpr std::string_view kErrRecv = "recv raw: ";
constexpr std::string_view kErrUnmarshal = "unmarshal response: ";

}  // namespace

Bridge NewHost(std::shared_ptr<const ServiceHost> host, wendrel::id::Identity caller) {
  return Bridge(std::move(host), std::move(caller));
}

std::string_view ServiceFromCallID(std::string_view call_id) {
  const std::size_t dot = call_id.find('.');
  if (dot == std::string_view::npos || dot == 0) return call_id;
  return call_id.substr(0, dot);
}

wendrel::actor::RefPtr ResolveActorRef(const ServiceHost& host, std::string_view call_id) {
  const std::string_view service = ServiceFromCallID(call_id);
  if (!service.empty()) {
    if (wendrel::actor::RefPtr ref = host.LookupService(service)) return ref;
  }
  return host.Self();
}

zb::Result<std::optional<Map>> Bridge::InvokeCtx(const wendrel::concurrency::ContextPtr& ctx, std::string_view call_id,
                                                 const Map* payload) const {
  auto [limited, release] =
      wendrel::concurrency::WithTimeout(ctx ? ctx : wendrel::concurrency::Background(), kCallTimeout);
  struct Release {
    wendrel::concurrency::CancelFunc fn;
    ~Release() {
      if (fn) fn();
    }
  } released{release};

  wendrel::actor::RefPtr target = host_ ? ResolveActorRef(*host_, call_id) : nullptr;
  if (!target) return zb::Fail(fmt::format(kErrNotFound, zb::Quote(call_id)));

  std::string body;
  if (payload != nullptr && !payload->empty()) {
    zb::Result<std::string> encoded = zt::MarshalJSON(*payload);
    if (!encoded) return zb::Fail(zb::Wrapf(encoded.error(), "{}{}", kErrMarshal, encoded.error().Text()));
    body = std::move(*encoded);
  }
  const std::vector<wendrel::message::Headers> headers = wendrel::actor::CallerHeaders(caller_, true);
  zb::Result<wendrel::actor::CallPtr> started = target->Invoke(limited, call_id, zs::Any(zs::Bytes(body)), headers);
  if (!started || !*started) return zb::Fail(fmt::format(kErrNilCall, zb::Quote(call_id)));
  const wendrel::actor::CallPtr call = *started;
  // A context that ends first cancels the call, which wakes the read below.
  const wendrel::concurrency::Signal::CallbackId watch = limited->Done().OnNotify([call] { call->Cancel(); });
  zb::Result<std::string> reply = call->RecvRaw();
  limited->Done().RemoveOnNotify(watch);
  (void)call->Close();
  if (!reply) {
    if (reply.error().Is(zb::kEOF)) return std::optional<Map>();
    return zb::Fail(zb::Wrapf(reply.error(), "{}{}", kErrRecv, reply.error().Text()));
  }
  if (reply->empty()) return std::optional<Map>();
  Map out;
  if (zb::Status st = zt::UnmarshalJSON(*reply, out); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}{}", kErrUnmarshal, st.error().Text()));
  }
  return std::optional<Map>(std::move(out));
}

}  // namespace quillnest::zarvobridge
