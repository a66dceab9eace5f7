// The invoke envelope: how one call reaches a plug-in (the callable, the
// payload and the caller's request id, session id and call sequence), the
// per-call metadata it is filled from, which travels with the call's
// context, and the length-prefixed frame of the in-process transport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kErrFrameShort = "plugin frame is shorter than header";
inline constexpr std::string_view kErrFrameLength = "plugin frame length mismatch";

// Per-call metadata. Only the request id, session id and call sequence go
// into the envelope; the agent and workspace stay with the host, which
// attributes the plug-in's logs and reverse calls by them.
struct InvokeMeta {
  std::string RequestID;
  std::string SessionID;
  std::int64_t CallSeq = 0;
  std::string AgentID;
  std::string WorkspaceID;
};

// A context that ends with `parent` and carries `meta`.
wendrel::concurrency::ContextPtr WithInvokeMeta(wendrel::concurrency::ContextPtr parent, InvokeMeta meta);
// The metadata `ctx` carries; all empty when it carries none.
InvokeMeta InvokeMetaFrom(const wendrel::concurrency::ContextPtr& ctx);
// Whether `ctx` carries metadata at all.
bool HasInvokeMeta(const wendrel::concurrency::ContextPtr& ctx);

// A buffer of the payload's length (4 bytes, big-endian) and the payload.
std::string EncodeInvokeFrame(std::string_view payload);
// The payload of an exact frame, as a view into `frame`.
zarvo::base::Result<std::string_view> DecodeInvokeFrame(std::string_view frame);
// The framed envelope JSON of one call.
std::string EncodeInvokeEnvelope(std::string_view callable, std::string_view payload, const InvokeMeta& meta);
// The envelope JSON alone (the subprocess transport frames it itself).
std::string InvokeEnvelopeJSON(std::string_view callable, std::string_view payload, const InvokeMeta& meta);

}  // namespace quillnest::pluginhost
