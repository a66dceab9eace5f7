// The provider registry.
#include "pkg/actor/im/provider/provider.h"

#include <utility>

namespace quillnest::im::provider {

Provider::~Provider() = default;

// A second registration under the same id replaces the first.
void Registry::Register(std::string id, Factory factory) { factories_[std::move(id)] = std::move(factory); }

std::unique_ptr<Provider> Registry::New(std::string_view id) const {
  auto it = factories_.find(id);
  // An empty factory gives null too, since calling an empty std::function would throw
  // std::bad_function_call.
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second();
}

bool Registry::Has(std::string_view id) const { return factories_.find(id) != factories_.end(); }

}  // namespace quillnest::im::provider
