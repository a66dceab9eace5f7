// The shared per-type lists of the actor list: copies share, changes do
// not reach other holders, and the codecs see a plain list.
#include "pkg/topology/shared_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/topology/actor_node.h"
#include "zarvo/transport/json.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

TEST(SharedListTest, CopiesShareAndAChangeGivesStorageOfItsOwn) {
  SharedList<std::string> a{"x", "y"};
  SharedList<std::string> b = a;
  EXPECT_TRUE(b.SharesWith(a));
  EXPECT_EQ(b.Storage(), a.Storage());

  b.push_back("z");
  EXPECT_FALSE(b.SharesWith(a));
  EXPECT_EQ(a.get(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b.get(), (std::vector<std::string>{"x", "y", "z"}));

  // An element changed through a copy leaves the other list as it was.
  SharedList<std::string> c = a;
  c[0] = "changed";
  EXPECT_EQ(a.get()[0], "x");
  EXPECT_EQ(c.get()[0], "changed");

  // A sole owner changes in place.
  const void* own = b.Storage();
  b.push_back("w");
  EXPECT_EQ(b.Storage(), own);
  EXPECT_EQ(b.size(), 4u);
}

TEST(SharedListTest, StorageHandedInIsNeverChanged) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"kept"});
  SharedList<std::string> list(shared);
  EXPECT_EQ(list.Storage(), shared.get());
  list.push_back("added");
  EXPECT_EQ(*shared, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(list.get(), (std::vector<std::string>{"kept", "added"}));

  // Held alone, a list made from outside storage still copies before a
  // change: that storage was made const.
  SharedList<std::string> alone(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"}));
  const void* before = alone.Storage();
  alone.push_back("b");
  EXPECT_NE(alone.Storage(), before);
}

TEST(SharedListTest, EmptyListsReadAsEmptyVectors) {
  SharedList<std::string> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.Storage(), nullptr);
  const std::vector<std::string>& v = none;
  EXPECT_TRUE(v.empty());
}

// A node's JSON is the one the same node with plain vectors had, and reads
// back; encoding a node whose lists are shared leaves the shared storage
// as it was.
TEST(SharedListTest, ANodeWritesAndReadsAsWithPlainLists) {
  auto callables = std::make_shared<const std::vector<domain::CallableInterface>>(
      std::vector<domain::CallableInterface>{{.Name = "workspace.list", .Kind = "unary"}});
  ActorNode node{.ID = "01", .Label = "workspace", .Kind = "workspace"};
  node.Callables = SharedList<domain::CallableInterface>(callables);
  node.Events = {{.Kind = "changed"}};
  const ActorNode copy = node;

  zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(copy);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_NE(json->find(R"("Callables":[{"Name":"workspace.list")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("Events":[{"Kind":"changed")"), std::string::npos) << *json;
  EXPECT_EQ(callables->size(), 1u);
  EXPECT_TRUE(copy.Callables.SharesWith(node.Callables));

  ActorNode back;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*json, back));
  ASSERT_EQ(back.Callables.size(), 1u);
  EXPECT_EQ(back.Callables[0].Name, "workspace.list");
  EXPECT_EQ(back.Callables[0].Kind, "unary");
  ASSERT_EQ(back.Events.size(), 1u);
  EXPECT_EQ(back.Events[0].Kind, "changed");
  EXPECT_TRUE(back.Components.empty());
  EXPECT_FALSE(back.Callables.SharesWith(node.Callables));

  // A plain vector writes the same text.
  zarvo::base::Result<std::string> plain = zarvo::transport::MarshalJSON(*callables);
  zarvo::base::Result<std::string> shared = zarvo::transport::MarshalJSON(node.Callables);
  ASSERT_TRUE(plain && shared);
  EXPECT_EQ(*shared, *plain);
}

}  // namespace
}  // namespace quillnest::topology
