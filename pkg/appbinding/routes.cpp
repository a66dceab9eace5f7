#include "pkg/appbinding/routes.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/llm_adapter.h"
#include "pkg/appbinding/sdk_records.h"
#include "pkg/domain/gen/aigen_part2.h"

namespace quillnest::appbinding {

ZARVO_RECORD_DEFINE(StreamChunkEnvelope, "appbinding", ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"),
                    ZARVO_FIELD(Data, "Data", R"(json:"data,omitempty")"));

namespace {

struct RouteTable {
  std::shared_mutex mu;
  std::map<std::string, StreamRoute, std::less<>> routes;  // guarded by mu
};

RouteTable& Routes() {
  static RouteTable* const table = new RouteTable;  // lives to the end of the process
  return *table;
}

}  // namespace

void RegisterStreamRoute(std::string call_id, StreamRoute route) {
  RouteTable& t = Routes();
  std::unique_lock lk(t.mu);
  t.routes[std::move(call_id)] = std::move(route);
}

bool LookupStreamRoute(std::string_view call_id, StreamRoute& out) {
  (void)Tables();  // the catalogue registers the program's routes
  RouteTable& t = Routes();
  std::shared_lock lk(t.mu);
  auto it = t.routes.find(call_id);
  if (it == t.routes.end()) {
    out = StreamRoute{};
    return false;
  }
  out = it->second;
  return true;
}

bool StreamRouteInjectsCallerContext(std::string_view call_id) {
  StreamRoute r;
  return LookupStreamRoute(call_id, r) && r.InjectCallerContext;
}

std::chrono::milliseconds StreamRouteBudget(std::string_view call_id) {
  StreamRoute r;
  return LookupStreamRoute(call_id, r) ? r.Budget : std::chrono::milliseconds{0};
}

void RegisterLLMRoutes() {
  for (const char* id : {"llm.complete", "llm.chat"}) {
    StreamRouteTemplate tmpl;
    tmpl.Service = "aiaggregator";
    tmpl.Callable = "aiaggregator.dispatch";
    tmpl.AdaptReq = AdaptLLMReq;
    tmpl.InjectCallerContext = true;
    tmpl.Budget = kLLMRouteBudget;
    RegisterTypedStreamRoute<domain::AggregatorChunk, LLMResp>(id, EncodeAggregatorChunk, NewLLMAggregator,
                                                               std::move(tmpl));
  }
}

}  // namespace quillnest::appbinding
