// The converter registry and Convert.
#include "pkg/converter/converter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "zarvo/base/no_destructor.h"
#include "zarvo/transport/json.h"

namespace quillnest::converter {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

// Keys compare by address, so a type is found only through the very description it was registered
// with.
struct Registry {
  std::shared_mutex mu;
  std::map<const zs::NativeType*, Converter> table;  // guarded by mu
};

// Built on first use, so a registration that runs during static initialisation already finds a
// table.
Registry& TheRegistry() {
  static zarvo::base::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

void Register(const zs::NativeType* type, Converter converter) {
  Registry& r = TheRegistry();
  bool inserted = false;
  {
    std::unique_lock lock(r.mu);
    // try_emplace leaves an existing entry untouched and reports it through `second`. The lock
    // ends with this block, before the message is written.
    inserted = r.table.try_emplace(type, std::move(converter)).second;
  }
  if (!inserted) {
    // Two renderers for one reply is a fault of the program's start, not
    // something to run with.
    const std::string message =
        fmt::format(fmt::runtime(kErrAlreadyRegistered), type == nullptr ? "<nil>" : type->written_name);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

Converter Lookup(const zs::NativeType* type) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  const auto it = r.table.find(type);
  // The converter is returned as a copy, so the caller runs it after the lock is released and a
  // slow renderer holds up nobody.
  return it == r.table.end() ? Converter() : it->second;
}

Converter LookupValue(const zs::Any& value) {
  if (value.IsNil()) return {};
  return Lookup(value.Type());
}

std::string Convert(const zs::Any& value) {
  if (value.IsNil()) return "null";
  if (const Converter c = LookupValue(value)) {
    if (auto text = c(value)) return std::move(*text);
    // The renderer's own error text is dropped here; the reader of the reply sees only the JSON.
    auto json = zt::MarshalJSON(value.Type(), value.Data());
    return json ? std::move(*json) : std::string();
  }
  auto json = zt::MarshalJSON(value.Type(), value.Data());
  // Doubled braces print as single ones, giving for example "{error: json: unsupported value:
  // NaN}".
  if (!json) return fmt::format("{{error: {}}}", json.error().Text());
  return std::move(*json);
}

}  // namespace quillnest::converter
