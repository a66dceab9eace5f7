// The cards wing of the project actor: mounting and unmounting cards, the
// card and component listings, the component catalogue, and the check of a
// card text without saving it. The outside card sources (plugins, skills,
// MCP servers, the built-in components, the agents' own cards) live beside
// it in this folder.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/actor/project/core/registration.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

class Core;

class CardsWing {
 public:
  explicit CardsWing(Core& core) : core_(core) {}

  // The rows of the card calls.
  void AppendHandlers(std::vector<Registration>& out);
  // Whether the configuration mounts the card `id`.
  zarvo::base::Result<bool> CardMounted(std::string_view id);

 private:
  // The card mounts and the component catalogue (card_handlers.cpp).
  void AppendCardHandlers(std::vector<Registration>& out);
  // The card check call (card_validation_call.cpp).
  void AppendCardValidationHandlers(std::vector<Registration>& out);

  Core& core_;
};

}  // namespace quillnest::project
