// Stream routes: how a streaming host call is carried out (which service
// and call serve it, how a chunk is encoded for the plug-in, how chunks fold
// into one answer, its run time budget, whether the caller's context is
// added). Routes are registered while the program starts and never removed;
// the registry is guarded by one reader-writer lock, so lookups from any
// number of reverse calls run at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appbinding {

// The JSON form of one chunk sent to a plug-in.
struct StreamChunkEnvelope {
  std::string Kind;
  zarvo::schema::Any Data;
};
ZARVO_RECORD_DECLARE(StreamChunkEnvelope);

using StreamChunkEncoder = std::function<zarvo::base::Result<StreamChunkEnvelope>(const zarvo::schema::Any&)>;

// Folds the chunks of one call; used by that call's task alone.
class StreamAggregator {
 public:
  virtual ~StreamAggregator() = default;
  virtual zarvo::base::Status Push(const zarvo::schema::Any& chunk) = 0;
  virtual zarvo::schema::Any Terminal() = 0;
};

template <class C, class T>
class TypedStreamAggregator {
 public:
  virtual ~TypedStreamAggregator() = default;
  virtual zarvo::base::Status Push(const C& chunk) = 0;
  virtual T Terminal() = 0;
};

using StreamAggregatorFactory = std::function<std::unique_ptr<StreamAggregator>()>;
using StreamRequestAdapter = std::function<zarvo::base::Result<std::string>(std::string_view)>;

struct StreamRoute {
  std::string Service;
  std::string Callable;
  StreamChunkEncoder Encode;
  StreamAggregatorFactory Aggregate;  // may be empty
  StreamRequestAdapter AdaptReq;      // may be empty
  bool InjectCallerContext = false;
  std::chrono::milliseconds Budget{0};  // zero: not set
  const zarvo::schema::NativeType* ChunkType = nullptr;
  const zarvo::schema::NativeType* TerminalType = nullptr;
};

// Stores the route under the call id, replacing an earlier one.
void RegisterStreamRoute(std::string call_id, StreamRoute route);
// The route; found false (and an empty route) when there is none.
bool LookupStreamRoute(std::string_view call_id, StreamRoute& out);
bool StreamRouteInjectsCallerContext(std::string_view call_id);
std::chrono::milliseconds StreamRouteBudget(std::string_view call_id);

// The route template of RegisterTypedStreamRoute.
struct StreamRouteTemplate {
  std::string Service;
  std::string Callable;
  StreamRequestAdapter AdaptReq;
  bool InjectCallerContext = false;
  std::chrono::milliseconds Budget{0};
};

namespace detail {
// The "%T" name of a value of type C.
template <class C>
std::string WantName() {
  return std::string(zarvo::schema::Any(C{}).TypeName());
}

template <class C, class T>
class TypedAggregatorAdapter final : public StreamAggregator {
 public:
  explicit TypedAggregatorAdapter(std::unique_ptr<TypedStreamAggregator<C, T>> inner) : inner_(std::move(inner)) {}
  zarvo::base::Status Push(const zarvo::schema::Any& chunk) override {
    const C* c = chunk.Get<C>();
    if (c == nullptr) {
      return zarvo::base::Fail(
          fmt::format("stream aggregate: unexpected chunk type {} (want {})", chunk.TypeName(), WantName<C>()));
    }
    return inner_->Push(*c);
  }
  zarvo::schema::Any Terminal() override { return zarvo::schema::Any(inner_->Terminal()); }

 private:
  std::unique_ptr<TypedStreamAggregator<C, T>> inner_;
};
}  // namespace detail

// Registers a route whose encoder and aggregator accept only chunks of
// type C and whose answer is a T.
template <class C, class T>
void RegisterTypedStreamRoute(std::string call_id,
                              std::function<zarvo::base::Result<StreamChunkEnvelope>(const C&)> encode,
                              std::function<std::unique_ptr<TypedStreamAggregator<C, T>>()> aggregate,
                              StreamRouteTemplate tmpl) {
  StreamRoute r;
  r.Service = std::move(tmpl.Service);
  r.Callable = std::move(tmpl.Callable);
  r.AdaptReq = std::move(tmpl.AdaptReq);
  r.InjectCallerContext = tmpl.InjectCallerContext;
  r.Budget = tmpl.Budget;
  r.ChunkType = zarvo::schema::TypeOf<C>();
  r.TerminalType = zarvo::schema::TypeOf<T>();
  r.Encode = [call_id,
              encode = std::move(encode)](const zarvo::schema::Any& v) -> zarvo::base::Result<StreamChunkEnvelope> {
    const C* c = v.Get<C>();
    if (c == nullptr) {
      return zarvo::base::Fail(
          fmt::format("stream {}: unexpected chunk type {} (want {})", call_id, v.TypeName(), detail::WantName<C>()));
    }
    return encode(*c);
  };
  if (aggregate) {
    r.Aggregate = [aggregate = std::move(aggregate)]() -> std::unique_ptr<StreamAggregator> {
      return std::make_unique<detail::TypedAggregatorAdapter<C, T>>(aggregate());
    };
  }
  RegisterStreamRoute(std::move(call_id), std::move(r));
}

// The two model routes ("llm.complete", "llm.chat"): served by
// "aiaggregator.dispatch" with the caller's context, 300 s each. Their
// encoder, aggregator and request adapter come with the LLM adapter.
void RegisterLLMRoutes();

inline constexpr std::chrono::seconds kLLMRouteBudget{300};

}  // namespace quillnest::appbinding
