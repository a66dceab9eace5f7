// The agent kit's built-in component cards ("builtin:...") as a read-only
// card source; only the system meta project has it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/core/hooks.h"

namespace quillnest::project {

inline constexpr std::string_view kBuiltinCardPrefix = "builtin:";

namespace msg {
inline constexpr std::string_view kBuiltinProtected = "builtin components are protected";
// The id, quoted.
inline constexpr std::string_view kBuiltinNotFound = "builtin component {} not found";
}  // namespace msg

class BuiltinComponentCardProvider final : public ExternalCardProvider {
 public:
  std::string_view Prefix() const override { return kBuiltinCardPrefix; }
  // One item per built-in card, in the kit's order; the kit's load error
  // as it is.
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(const wendrel::actor::PureContextPtr& ctx) override;
  // The raw text of the card whose id is exactly `id`.
  zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                           std::string_view text) override;
  zarvo::base::Status Delete(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;
};

}  // namespace quillnest::project
