#include "pkg/actor/aimanager/store/document.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aimanager {
namespace {

using domain::ManualCallableUnit;

ManualCallableUnit Nested(std::string id) { return ManualCallableUnit{.AggregatorID = std::move(id)}; }
ManualCallableUnit Concrete(std::string provider, std::string model) {
  return ManualCallableUnit{.Model = std::move(model), .ProviderName = std::move(provider)};
}

TEST(Strategy, Normalises) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Sticky ", "standard"},  {"STANDARD", "standard"}, {"priority", "fallback"},       {"fallback", "fallback"},
      {"", "round_robin"},       {"bogus", "round_robin"}, {"round-robin", "round_robin"}, {"Latency-Aware", "smart"},
      {"latencyaware", "smart"}, {"smart", "smart"}};
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeStrategy(in), want) << in;
}

TEST(Prune, CascadesThroughPoolsLeftEmptyAndNameless) {
  PoolMap pools;
  pools["a"] = Pool{.ID = "a", .Units = {Nested("gone")}};  // empty, nameless: deleted
  pools["b"] = Pool{.ID = "b", .Units = {Nested("a")}};     // then empty too: deleted
  pools["c"] = Pool{.ID = "c", .Name = "Kept", .Units = {Nested("b"), Nested("system")}};
  pools["d"] = Pool{.ID = "d", .Units = {Concrete("p", "m")}};
  EXPECT_EQ(PruneDanglingAggregatorRefs(pools), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(pools.size(), 2u);
  ASSERT_EQ(pools["c"].Units.size(), 1u);
  EXPECT_EQ(pools["c"].Units[0].AggregatorID, "system");
  EXPECT_EQ(pools["d"].Units.size(), 1u);
}

TEST(Document, ReadsTheCurrentLayout) {
  auto doc = DecodeDocument(R"({
    "providers": [{"Name": "p", "Kind": "openai", "Endpoint": "http://x", "Models": ["m1", {"Name": "m2", "MaxTokens": 5}]}],
    "aggregators": {"key": {"Id": "real", "Name": "R", "Strategy": " Sticky "},
                    "blank": {"Id": "", "Name": "B", "Units": [{"Model": "m1", "ProviderName": "p", "Endpoint": "", "Protocol": ""}]}},
    "aggActorIDs": {"system": "0123456789abcdef0123456789abcdef"},
    "health": {"p": {"state": "disabled", "reason": "auth", "lastFailureAt": "2026-01-01T00:00:00Z"},
               "q": {"state": "cooling_down", "reason": "rate_limit"}},
    "modelDefaults": [{"Prefix": "m", "MaxContextLength": 0}]
  })");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->providers.size(), 1u);
  ASSERT_EQ(doc->providers[0].Models.size(), 2u);
  EXPECT_EQ(doc->providers[0].Models[0].Name, "m1");
  EXPECT_EQ(doc->providers[0].Models[1].MaxTokens, 5);
  // Keyed by "Id" when set, by the map key otherwise (the empty Id stays).
  ASSERT_TRUE(doc->aggregators.contains("real"));
  EXPECT_EQ(doc->aggregators["real"].Strategy, "standard");
  EXPECT_TRUE(doc->aggregators["real"].Units.empty());
  ASSERT_TRUE(doc->aggregators.contains("blank"));
  EXPECT_EQ(doc->aggregators["blank"].ID, "");
  EXPECT_EQ(doc->aggregators["blank"].Strategy, "round_robin");
  EXPECT_EQ(doc->aggActorIDs.at("system"), "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(doc->health.size(), 1u);
  EXPECT_EQ(doc->health.at("p").Reason, "auth");
  ASSERT_EQ(doc->modelDefaults.size(), 1u);
}

TEST(Document, ReadsTheLayoutWithAggregatorSettings) {
  auto doc = DecodeDocument(R"({
    "providers": [{"Name": "p", "Kind": "anthropic", "Endpoint": "", "Models": ["m"]}],
    "aggregatorSettings": {"anthropic": {"Units": [{"Model": "m", "ProviderName": "p"}]},
                           "openai": {}, "mine": {"Strategy": "smart", "Disabled": true}}
  })");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->providers[0].Models[0].Name, "m");
  ASSERT_EQ(doc->aggregators.size(), 3u);
  EXPECT_EQ(doc->aggregators["anthropic"].Name, "Anthropic");
  EXPECT_EQ(doc->aggregators["anthropic"].Units.size(), 1u);
  EXPECT_EQ(doc->aggregators["openai"].Name, "OpenAI");
  EXPECT_EQ(doc->aggregators["mine"].Name, "mine");
  EXPECT_EQ(doc->aggregators["mine"].Strategy, "");
  EXPECT_FALSE(doc->aggregators["mine"].Disabled);
}

TEST(Document, RefusesUnknownLayouts) {
  for (std::string_view text : {"[]", "{", R"({"providers": 5})", R"({"aggregators": 1})"}) {
    EXPECT_FALSE(DecodeDocument(text)) << text;
  }
}

TEST(Document, WritesOnlyTheSetFieldsOfRecords) {
  PersistState s;
  s.providers.push_back(domain::Provider{.Name = "p", .Kind = "openai", .Endpoint = "e"});
  s.aggregators["n"] = Pool{.ID = "n", .Name = "N", .Units = {Nested("system")}};
  s.modelDefaults.push_back(domain::ModelDefault{.Prefix = "x"});
  auto text = zarvo::transport::MarshalJSON(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"providers":[{"Name":"p","Kind":"openai","Endpoint":"e","Models":[]}],)"
      R"("aggregators":{"n":{"Id":"n","Name":"N","Units":[{"Model":"","Endpoint":"","ProviderName":"","Protocol":"","aggregatorID":"system"}]}},)"
      R"("aggActorIDs":{},"modelDefaults":[{"Prefix":"x","MaxContextLength":0}]})");
}

}  // namespace
}  // namespace quillnest::aimanager
