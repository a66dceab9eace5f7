// The card projection, component descriptors and the project information
// card passes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/project/mounts/card_projection.h"
#include "pkg/actor/project/mounts/card_templates.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/mounts/component_card.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/time.h"

namespace quillnest::project {
namespace {

namespace zb = zarvo::base;
using persist::testing::TempDir;

// Runs cards from front-matter text to projection and descriptor, and tests the project
// information passes against a store on disk. Card decodes its text with the card reader, so the
// data values have the kinds that real cards have. The store tests share a fixture with its own
// temporary directory and a fixed time. FlakyStore wraps that store to make the reading of one id
// fail, while its writes still reach the real files.
cards::CardRecord Card(std::string_view id, std::string_view front, std::string_view body = "") {
  return cards::DecodeCard(id, "---\n" + std::string(front) + "---\n\n" + std::string(body));
}

TEST(CardProjectionTest, SectionsAndTools) {
  struct Case {
    std::string id, front, body;
    std::vector<std::string> sections;
    std::vector<std::string> tools;
  };
  // The first and third cases have the same placement and differ in the id, which alone turns
  // "policy" into "role". The last has no body and so no section, and its callable comes after its
  // listed tools.
  const std::vector<Case> cases = {
      {"prompt:profile:x", "type: prompt\ndata:\n  placement: prompt\n", "be brief", {"role"}, {}},
      {"p", "type: prompt\n", "text", {"policy"}, {}},
      {"q", "type: prompt\ndata:\n  placement: prompt\n", "text", {"policy"}, {}},
      {"r", "type: prompt\ndata:\n  placement: tail\n", "text", {"tail"}, {}},
      {"t", "type: skill\ndata:\n  tools: [a, b]\n  callable: project.read\n", "", {}, {"a", "b", "project.read"}},
  };
  for (const Case& c : cases) {
    const cards::CardRecord card = Card(c.id, c.front, c.body);
    zb::Result<ProjectedCard> p = CardProjector().Project(&card);
    // The test stops here on a failure because the lines below read the projected value.
    ASSERT_TRUE(p) << c.id << ": " << p.error().Text();
    std::vector<std::string> sections, tools;
    for (const auto& pc : p->card.PromptContributions) sections.push_back(pc.Section);
    for (const auto& tc : p->card.ToolContributions) {
      EXPECT_EQ(tc.ID, tc.CallableID);
      tools.push_back(tc.CallableID);
    }
    EXPECT_EQ(sections, c.sections) << c.id;
    EXPECT_EQ(tools, c.tools) << c.id;
    // None of the cases names a scope, so each one shows the default.
    EXPECT_EQ(p->ref.Scope, "project");
  }
}

TEST(CardProjectionTest, TypeFromTagsOrRequired) {
  const cards::CardRecord skill = Card("s", "tags: [skill]\n");
  zb::Result<ProjectedCard> p = CardProjector().Project(&skill);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->card.Type, "skill");
  // "misc" is no legacy type tag, so no source of a type is left and the error quotes the id.
  const cards::CardRecord none = Card("n", "tags: [misc]\n");
  EXPECT_EQ(CardProjector().Project(&none).error().Text(), "card projection \"n\": type is required");
  EXPECT_EQ(CardProjector().Project(nullptr).error().Text(), "card projection: card id is required");
}

TEST(ComponentCardTest, Descriptors) {
  // The tag has blanks around it and a capital letter and must still count as "component"; the
  // quotes in the list keep the blanks.
  const cards::CardRecord titled = Card("c1",
                                        "type: skill\ntags: [\" Component \"]\ndata:\n  title: Review mode\n"
                                        "  requires: [a, b]\n  tools: [x]\n  priority: 7\n  componentVersion: 3\n"
                                        "  usage: use it\n",
                                        "body");
  auto d = ComponentDescriptorFromCard(&titled);
  // Two layers are tested: the result has to succeed, and the optional in it has to hold a
  // descriptor.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Title, "Review mode");
  EXPECT_EQ((*d)->Ref.Kind, "skill");
  EXPECT_EQ((*d)->Ref.Version, 3);
  ASSERT_EQ((*d)->Dependencies.size(), 2u);
  EXPECT_TRUE((*d)->Dependencies[0].Required);
  EXPECT_EQ((*d)->Dependencies[1].CardID, "b");
  ASSERT_EQ((*d)->Tools.size(), 1u);
  EXPECT_EQ((*d)->Tools[0].CallableID, "x");
  EXPECT_EQ((*d)->Tools[0].Priority, 0);
  EXPECT_EQ((*d)->Tools[0].Usage, "use it");
  ASSERT_EQ((*d)->Prompts.size(), 1u);
  // Priority 7 reaches the prompt, while the tool above stays at 0.
  EXPECT_EQ((*d)->Prompts[0].Priority, 7);
  EXPECT_EQ((*d)->Prompts[0].Title, "c1");

  const cards::CardRecord plain = Card("c2", "type: skill\ntags: [component]\n");
  EXPECT_EQ((*ComponentDescriptorFromCard(&plain))->Title, "c2");
  const cards::CardRecord mount = Card("m", "type: skill\ntags: [component]\ndata:\n  builtinRole: mount\n");
  // The star looks inside a successful result: false here means no component, not an error.
  EXPECT_FALSE(*ComponentDescriptorFromCard(&mount));
  const cards::CardRecord untagged = Card("u", "type: skill\n");
  EXPECT_FALSE(*ComponentDescriptorFromCard(&untagged));
  const cards::CardRecord typeless = Card("x", "tags: [component]\n");
  // Without the star the result itself is tested. The card is tagged, so it gets as far as the
  // projection and fails there for want of a type.
  EXPECT_FALSE(ComponentDescriptorFromCard(&typeless));
}

TEST(ComponentCardTest, Visuals) {
  struct Case {
    std::string front;
    bool has;
    std::string icon;
  };
  // A size gives no look by itself, quoted or not, as the reader keeps both as text. The fourth
  // case has a text where a map is needed, and the last has no data block, so a null pointer is
  // passed.
  const std::vector<Case> cases = {
      {"data:\n  visual:\n    size: \"32\"\n", false, ""},
      {"data:\n  visual:\n    size: 32\n", false, ""},
      {"data:\n  visual:\n    icon: zap\n", true, "zap"},
      {"data:\n  visual: zap\n", false, ""},
      {"tags: []\n", false, ""},
  };
  for (const Case& c : cases) {
    const cards::CardRecord card = Card("v", c.front);
    auto v = ComponentVisualFromCardData(card.Data ? &*card.Data : nullptr);
    EXPECT_EQ(v.has_value(), c.has) << c.front;
    if (v) {
      EXPECT_EQ(v->Icon, c.icon);
      EXPECT_TRUE(v->Accent.empty());
      EXPECT_EQ(v->Size, 0);
    }
  }
}

// A store whose reads of one id fail for another reason than a missing card.
class FlakyStore final : public cards::CardStore {
 public:
  // The inner store is kept by reference and has to outlive the wrapper.
  FlakyStore(cards::CardStore& inner, std::string failing) : inner_(inner), failing_(std::move(failing)) {}
  zb::Status Delete(std::string_view id) override { return inner_.Delete(id); }
  zb::Result<cards::CardRecord> Get(std::string_view id) override {
    // This error is not ErrCardNotFound, so the passes cannot take the id for free.
    if (id == failing_) return zb::Fail(zb::Error("cardstore: read: permission denied"));
    return inner_.Get(id);
  }
  zb::Result<std::vector<cards::CardRecord>> List() override { return inner_.List(); }
  zb::Status Save(cards::CardRecord& card) override { return inner_.Save(card); }

 private:
  cards::CardStore& inner_;
  std::string failing_;
};

class ProjectInfoTest : public ::testing::Test {
 protected:
  // The decoded record is given its full source text before it is saved. The assertion ends only
  // this helper when it fails, not the test that called it.
  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    c.Raw = std::string(text);
    ASSERT_TRUE(store_.Save(c));
  }
  // An error comes back in angle brackets, which keeps a missing card, "<card not found>", apart
  // from a card with an empty body.
  std::string Body(std::string_view id) {
    auto c = store_.Get(id);
    return c ? c->Body : "<" + c.error().Text() + ">";
  }
  // The directory is declared before the store because the store's path is built from it, and
  // members are initialized in order of declaration.
  TempDir dir_;
  cards::FSCardStore store_{dir_.path() + "/wiki"};
  zb::Time now_ = *zb::Time::ParseRFC3339("2025-01-02T03:04:05Z");
};

TEST_F(ProjectInfoTest, NewProjectGetsTheTemplateAndAnExistingCardStays) {
  EnsureProjectInfoCard(store_, now_);
  EXPECT_EQ(Body("project_info"), "Project overview and key information.");
  auto c = store_.Get("project_info");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, "wiki");
  // The template is replaced by a card with no body. The second call must leave it so, since the
  // card exists.
  Put("project_info", "---\nid: project_info\ntype: wiki\n---\n");
  EnsureProjectInfoCard(store_, now_);
  EXPECT_EQ(Body("project_info"), "");
}

TEST_F(ProjectInfoTest, LegacyCardsMoveWithTheirTime) {
  Put("__builtin_summary__", "---\nid: __builtin_summary__\nmodified: \"2024-05-06T07:08:09Z\"\n---\n\n  notes  ");
  // This body is only blanks, so nothing is copied and "constraints" stays missing.
  Put("__builtin_constraints__", "---\nid: __builtin_constraints__\n---\n\n   \n");
  Put("__builtin_project_info__", "---\nid: __builtin_project_info__\n---\n\nours");
  // The copying runs first so that "ours" takes "project_info" before the template can.
  MigrateProjectInfoCards(store_);
  EnsureProjectInfoCard(store_, now_);
  EXPECT_EQ(Body("summary"), "notes");
  EXPECT_EQ(store_.Get("summary")->Modified, "2024-05-06T07:08:09Z");
  // The note is copied and not moved, so the older id still answers.
  EXPECT_EQ(Body("__builtin_summary__"), "notes");
  EXPECT_EQ(Body("constraints"), "<card not found>");
  EXPECT_EQ(Body("project_info"), "ours");
}

TEST_F(ProjectInfoTest, UnreadableCardsAreNeverOverwritten) {
  Put("project_info", "---\nid: project_info\n---\n\nmine");
  Put("__builtin_project_info__", "---\nid: __builtin_project_info__\n---\n\nlegacy");
  // Only "project_info" fails to read. The legacy card can be read and has text, so the uncertain
  // answer for the new id is all that holds back the copy.
  FlakyStore flaky(store_, "project_info");
  MigrateProjectInfoCards(flaky);
  EnsureProjectInfoCard(flaky, now_);
  // Body reads through the real store, as the wrapper would return its error for this id.
  EXPECT_EQ(Body("project_info"), "mine");
}

}  // namespace
}  // namespace quillnest::project
