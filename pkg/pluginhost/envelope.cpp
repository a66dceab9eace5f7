#include "pkg/pluginhost/envelope.h"

#include <optional>

#include "pkg/domain/gen/plugin.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

namespace {

// Forwards the parent's end and deadline; adds the metadata.
class MetaContext final : public wc::Context {
 public:
  MetaContext(wc::ContextPtr parent, InvokeMeta meta) : parent_(std::move(parent)), meta_(std::move(meta)) {}
  wc::Signal Done() const override { return parent_->Done(); }
  std::optional<zb::Error> Err() const override { return parent_->Err(); }
  std::optional<wc::MonoTime> Deadline() const override { return parent_->Deadline(); }
  const InvokeMeta& Meta() const { return meta_; }

 private:
  wc::ContextPtr parent_;
  InvokeMeta meta_;
};

}  // namespace

wc::ContextPtr WithInvokeMeta(wc::ContextPtr parent, InvokeMeta meta) {
  if (!parent) parent = wc::Background();
  return std::make_shared<const MetaContext>(std::move(parent), std::move(meta));
}

InvokeMeta InvokeMetaFrom(const wc::ContextPtr& ctx) {
  if (const auto* m = dynamic_cast<const MetaContext*>(ctx.get())) return m->Meta();
  return {};
}

bool HasInvokeMeta(const wc::ContextPtr& ctx) { return dynamic_cast<const MetaContext*>(ctx.get()) != nullptr; }

std::string EncodeInvokeFrame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out(payload.size() + 4, '\0');
  out[0] = static_cast<char>((n >> 24) & 0xff);
  out[1] = static_cast<char>((n >> 16) & 0xff);
  out[2] = static_cast<char>((n >> 8) & 0xff);
  out[3] = static_cast<char>(n & 0xff);
  if (!payload.empty()) out.replace(4, payload.size(), payload);
  return out;
}

zb::Result<std::string_view> DecodeInvokeFrame(std::string_view frame) {
  if (frame.size() < 4) return zb::Fail(std::string(kErrFrameShort));
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  const std::uint64_t n = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  if (n != frame.size() - 4) return zb::Fail(std::string(kErrFrameLength));
  return frame.substr(4);
}

std::string InvokeEnvelopeJSON(std::string_view callable, std::string_view payload, const InvokeMeta& meta) {
  domain::PluginAbiInvokeEnvelope env;
  env.Callable = std::string(callable);
  env.Payload = zarvo::schema::Bytes(payload);
  env.RequestID = meta.RequestID;
  env.SessionID = meta.SessionID;
  env.CallSeq = meta.CallSeq;
  // Writing a record of text, bytes and a number cannot fail.
  std::string out = zarvo::transport::MarshalJSON(env).value_or(std::string());
  if (payload.empty()) {
    // No payload is null to the plug-in, not an empty string. The callable
    // before it is a quoted string, in which this text cannot occur.
    static constexpr std::string_view kEmpty = R"(,"Payload":"")";
    if (const std::size_t at = out.find(kEmpty); at != std::string::npos) {
      out.replace(at, kEmpty.size(), R"(,"Payload":null)");
    }
  }
  return out;
}

std::string EncodeInvokeEnvelope(std::string_view callable, std::string_view payload, const InvokeMeta& meta) {
  return EncodeInvokeFrame(InvokeEnvelopeJSON(callable, payload, meta));
}

}  // namespace quillnest::pluginhost
