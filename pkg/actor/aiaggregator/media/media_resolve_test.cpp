// The choice of the unit an image or video generation tool calls by
// itself, and the explanation when none fits.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/media/media_resolve.h"
#include "pkg/actor/aiaggregator/testing/units.h"

namespace quillnest::aiaggregator::media_test {
namespace {

using aiaggregator::testing::Unit;

TEST(MediaResolve, FindsTheFirstUsableUnitOfTheModalityOrExplainsWhyNone) {
  const std::int64_t now = 1000;
  CallableUnit windowed = Unit("g", "img-2", "image");
  windowed.DisableUntil = now + 60;
  CallableUnit off = Unit("g", "img-3", "image");
  off.Disabled = true;
  const std::vector<CallableUnit> units = {Unit("a", "chat-1"), windowed, off, Unit("g", "img-1", "image"),
                                           Unit("v", "vid-1", "video")};
  struct Case {
    const char* name;
    const MediaKind& kind;
    std::string provider, model;
    std::string found;  // model, or empty
    std::string diag;
  };
  const Case cases[] = {
      {"any image unit", kImageMedia, "", "", "img-1", ""},
      {"any video unit", kVideoMedia, "", "", "vid-1", ""},
      {"video never answers for image", kImageMedia, "v", "", "",
       R"(model "" on provider "v" is a "video" model, not image-generation)"},
      {"a chat model named by provider", kImageMedia, "a", "", "",
       R"(model "" on provider "a" is a "chat" model, not image-generation)"},
      {"inside its window", kImageMedia, "g", "img-2", "",
       "image-generation unit g/img-2 is disabled or cooling down — re-enable it or wait out the disable window"},
      {"disabled", kImageMedia, "g", "img-3", "",
       "image-generation unit g/img-3 is disabled or cooling down — re-enable it or wait out the disable window"},
      {"names are exact", kImageMedia, "G", "", "",
       R"(no unit matches provider "G" model "" — check provider settings)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallableUnit* u = FindMediaUnit(units, c.kind.modality, c.provider, c.model, now);
    EXPECT_EQ(u ? u->Model : "", c.found);
    if (!u) {
      EXPECT_EQ(MediaResolveDiag(units, c.provider, c.model, c.kind.modality, c.kind.example_model, now), c.diag);
    }
  }
  // Once the window has passed, the same unit answers.
  EXPECT_EQ(FindMediaUnit(units, "image", "g", "img-2", now + 60)->Model, "img-2");
  EXPECT_EQ(MediaResolveDiag({}, "", "", "image", kImageMedia.example_model, now),
            "no image-generation units available — add a provider with a image model (e.g. gemini-2.5-flash-image)");
}

}  // namespace
}  // namespace quillnest::aiaggregator::media_test
