// The wiki wing of the project actor: reading, writing, listing and
// searching the project's cards, their hierarchy and concept tree, and the
// seeding of the default cards. It owns the card calls, which hand every
// card change to the effects the workflows and scheduled cards answer.
#pragma once

#include <memory>
#include <vector>

#include "pkg/actor/project/cardcheck/card_effects.h"
#include "pkg/actor/project/core/registration.h"

namespace quillnest::project {

class Core;
class WikiCards;

class WikiWing {
 public:
  explicit WikiWing(Core& core);
  ~WikiWing();
  WikiWing(const WikiWing&) = delete;
  WikiWing& operator=(const WikiWing&) = delete;

  // Makes the card calls over the card store with the card effects of the
  // wings below; called by the actor's OnInit.
  void Init(CardEffectsPtr effects);
  // The rows of the card calls (wiki_calls.cpp).
  void AppendHandlers(std::vector<Registration>& out);

 private:
  Core& core_;
  std::unique_ptr<WikiCards> wiki_;  // set once, by Init
};

}  // namespace quillnest::project
