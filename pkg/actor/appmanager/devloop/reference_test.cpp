// The developer guide's topics and the developer call reference.
#include "pkg/actor/appmanager/devloop/reference.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/appbinding/catalogue.h"

namespace quillnest::appmanager::devloop {
namespace {

TEST(ReferenceTest, EmptyQueryListsEveryEntryInOrder) {
  const domain::AppManagerCallableInfoResp all = CallableInfo({});
  ASSERT_EQ(all.Items.size(), 19u);
  EXPECT_EQ(all.Items.front().ID, "appmanager.list");
  EXPECT_EQ(all.Items.back().ID, "appmanager.install_local");
  for (const auto& e : all.Items) {
    if (e.ID == "appmanager.dev_gate") {
      EXPECT_EQ(e.Effect, "irreversible");  // it runs the app's code
    }
  }
}

TEST(ReferenceTest, QueryIgnoresCase) {
  const domain::AppManagerCallableInfoResp sdk = CallableInfo({.Query = "SDK"});
  ASSERT_FALSE(sdk.Items.empty());
  bool vendor = false;
  for (const auto& e : sdk.Items) {
    vendor = vendor || e.ID == "appmanager.sdk_vendor";
    const bool mentions = e.ID.find("sdk") != std::string::npos || e.Description.find("SDK") != std::string::npos ||
                          e.Description.find("sdk") != std::string::npos;
    EXPECT_TRUE(mentions) << e.ID;
  }
  EXPECT_TRUE(vendor);
  EXPECT_LT(sdk.Items.size(), 19u);
}

TEST(ReferenceTest, TopicSelectsOnePart) {
  const domain::AppManagerDevGuideResp workflow = DevGuide({.Topic = "Workflow"});
  ASSERT_EQ(workflow.Workflow.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(workflow.Workflow[i].Order, i);
  EXPECT_TRUE(workflow.Prerequisites.empty());
  EXPECT_TRUE(workflow.HostAPI.empty());
  EXPECT_TRUE(workflow.Security.empty());
  EXPECT_TRUE(workflow.CommonErrors.empty());

  const domain::AppManagerDevGuideResp all = DevGuide({.Topic = "intro"});
  EXPECT_EQ(all.Prerequisites.size(), 6u);
  EXPECT_EQ(all.Workflow.size(), 12u);
  EXPECT_EQ(all.HostAPI.size(), 16u);
  EXPECT_EQ(all.Security.size(), 7u);
  EXPECT_EQ(all.CommonErrors.size(), 26u);
  EXPECT_NE(all.Prerequisites[0].find("Go 1.19 or newer"), std::string::npos);
}

TEST(ReferenceTest, QuickReferenceIsSortedAndClosed) {
  const std::string ref = CapabilityQuickReference();
  ASSERT_TRUE(ref.ends_with("."));
  EXPECT_EQ(DevGuide({}).HostAPI.front(), ref);
  // Every capability is named, in id order, each entry after "; ".
  std::vector<std::string> ids;
  for (const auto& [id, _] : appbinding::Tables().CapabilityCatalog) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ASSERT_GT(ids.size(), 3u);
  std::size_t last = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string needle = (i == 0 ? std::string("authoritative): ") : std::string("; ")) + ids[i] + " (";
    const std::size_t at = ref.find(needle, last);
    ASSERT_NE(at, std::string::npos) << ids[i];
    last = at + 1;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::devloop
