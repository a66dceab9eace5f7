/*
 * Checks the model default table first through its plain functions and then through a running
 * Manager. The function tests cover the built-in rows, the merge and the id stripping without any
 * setup. The Manager tests use a temporary directory each and go through the same calls a client
 * makes, with the role passed along, so they also cover the role check, the saved document and the
 * error texts. The OpenRouter test points the manager at a fake provider instead of the public
 * service.
 */
#include "pkg/actor/aimanager/modeldefaults.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/testing/manager_client.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::aimanager {
namespace {

using domain::ModelDefault;
using llmclient::testing::FakeProvider;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using testing::DocPath;
using testing::Manager;

// Fields not given stay at their zero values, and a max_tokens of 0 stands for no output limit,
// which Show leaves out.
ModelDefault Row(std::string prefix, std::int32_t length, std::int32_t max_tokens = 0) {
  ModelDefault r{};
  r.Prefix = std::move(prefix);
  r.MaxContextLength = length;
  r.MaxTokens = max_tokens;
  return r;
}

// "prefix=length" of a row, with "+tokens" when it has an output limit.
std::string Show(const ModelDefault& r) {
  std::string s = r.Prefix + "=" + std::to_string(r.MaxContextLength);
  if (r.MaxTokens != 0) s += "+" + std::to_string(r.MaxTokens);
  return s;
}

// The pointer refers into rows, so on a temporary such as get() it may be used only within the
// same expression. It is null when the prefix is absent.
const ModelDefault* Find(const std::vector<ModelDefault>& rows, std::string_view prefix) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ModelDefault& r) { return r.Prefix == prefix; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(ModelDefaults, BuiltInTableIsOrderedByPrefixWithLengthsOnly) {
  const std::vector<ModelDefault>& rows = BuiltinModelDefaults();
  // The number of names in the built-in table. Adding or removing one means changing this count
  // and those in the administrator and OpenRouter tests.
  ASSERT_EQ(rows.size(), 133u);
  EXPECT_TRUE(
      std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Prefix < b.Prefix; }));
  for (const ModelDefault& r : rows) {
    EXPECT_GT(r.MaxContextLength, 0) << r.Prefix;
    EXPECT_EQ(r.MaxTokens, 0) << r.Prefix;
    EXPECT_TRUE(r.Modality.empty()) << r.Prefix;
  }
  // Exact lookups from several length groups, among them the first and the last one, groups with a
  // single name, and "k3", which is also the tail of its neighbour "kimi-k3".
  const std::pair<std::string_view, std::int32_t> spots[] = {
      {"grok-4-fast", 2097152}, {"gpt-4.1", 1047576}, {"k3", 1048576}, {"glm-5-turbo", 202752}, {"gpt-4o", 128000}};
  for (const auto& [prefix, length] : spots) {
    const ModelDefault* r = Find(rows, prefix);
    ASSERT_NE(r, nullptr) << prefix;
    EXPECT_EQ(r->MaxContextLength, length) << prefix;
  }
}

TEST(ModelDefaults, MergeReplacesWholeRowsAndAddsNewPrefixes) {
  const std::vector<ModelDefault> base = {Row("a", 10, 5), Row("c", 30)};
  // Row "a" loses its output limit of 5 because rows are replaced whole, "c" takes the override's
  // 0 although it is no usable length, and "b" arrives after "c" yet comes out sorted.
  const std::vector<ModelDefault> overrides = {Row("c", 0), Row("", 99), Row("b", 20), Row("a", 11)};
  std::vector<std::string> got;
  for (const ModelDefault& r : MergeModelDefaults(base, overrides)) got.push_back(Show(r));
  EXPECT_EQ(got, (std::vector<std::string>{"a=11", "b=20", "c=0"}));
}

TEST(ModelDefaults, StripProviderPrefix) {
  // The last two cases give empty names, which FetchOpenRouterModels skips.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"openai/gpt-4o", "gpt-4o"}, {"a/b/c", "b/c"}, {" x / y ", "y"}, {"plain", "plain"}, {" ", ""}, {"x/", ""}};
  for (const auto& [id, want] : cases) EXPECT_EQ(StripProviderPrefix(id), want) << id;
}

TEST(ModelDefaults, OnlyAdministratorsReplaceTheirRows) {
  TempDir tmp;
  Manager m(tmp.path());
  auto get = [&] { return m.Call<domain::AIManagerModelDefaultsGetResp>(kCallModelDefaultsGet, {}, "user")->Items; };
  // Dereferencing the result directly works for refusals too, since they arrive as a response with
  // Ok = false.
  auto set = [&](std::vector<ModelDefault> rows, std::string role = "admin") {
    return *m.Call<domain::AIManagerModelDefaultsSetResp>(kCallModelDefaultsSet,
                                                          domain::AIManagerModelDefaultsSetReq{std::move(rows)}, role);
  };
  ASSERT_EQ(get().size(), 133u);
  // Compared again after the successful change: replacing these rows must leave the version as it
  // was.
  const std::int64_t version = m.Version();

  domain::AIManagerModelDefaultsSetResp refused = set({Row("gpt-4o", 1)}, "user");
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Error, R"(forbidden: requires admin role, got "user")");
  EXPECT_EQ(Find(get(), "gpt-4o")->MaxContextLength, 128000);

  domain::AIManagerModelDefaultsSetResp done = set({Row("zz-new", 5000), Row("", 7), Row("gpt-4o", 64000, 4096)});
  EXPECT_TRUE(done.Ok) << done.Error;
  std::vector<ModelDefault> rows = get();
  // 133 built-in rows plus "zz-new"; "gpt-4o" replaces an existing row and the empty prefix is
  // dropped.
  ASSERT_EQ(rows.size(), 134u);
  EXPECT_EQ(Show(*Find(rows, "gpt-4o")), "gpt-4o=64000+4096");
  EXPECT_EQ(rows.back().Prefix, "zz-new");
  EXPECT_EQ(m.Version(), version);
  // Kept in the document, the administrator's rows only.
  const std::string doc = ReadFile(DocPath(tmp));
  // "gpt-4o" was sent last but is stored first, because the rows are sorted before saving. The
  // closing comma shows that another row follows.
  EXPECT_NE(doc.find(R"("modelDefaults":[{"Prefix":"gpt-4o","MaxContextLength":64000,"MaxTokens":4096},)"),
            std::string::npos)
      << doc;

  // An empty list removes the administrator's rows, so the built-in length shows again.
  EXPECT_TRUE(set({}).Ok);
  EXPECT_EQ(Find(get(), "gpt-4o")->MaxContextLength, 128000);
  EXPECT_EQ(get().size(), 133u);
}

TEST(ModelDefaults, RowsFromOpenRouterKeepTheLongestLengthPerName) {
  FakeProvider& fake = FakeProvider::Shared();
  // The fake is shared, and the request count below must cover this test's single fetch only.
  fake.Reset();
  TempDir tmp;
  Manager m(tmp.path(), [&](Options& o) { o.openrouter_models_url = fake.BaseURL() + "/api/v1/models"; });
  // The fake's list: openai/gpt-4o 128000, other/gpt-4o 64000, x/y 0, a
  // blank id, z-ai/glm-9 200000.
  auto rows = m.Call<domain::AIManagerFetchOpenRouterModelsResp>(kCallFetchOpenRouterModels, {}, "user");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> got;
  for (const ModelDefault& r : rows->Items) got.push_back(Show(r));
  // The larger of the two gpt-4o lengths is kept, "y" is dropped for its length of 0 and the blank
  // id for its empty name. The rows come back in name order, not list order.
  EXPECT_EQ(got, (std::vector<std::string>{"glm-9=200000", "gpt-4o=128000"}));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/models");
  ASSERT_NE(requests[0].Header("Accept"), nullptr);
  EXPECT_EQ(*requests[0].Header("Accept"), "application/json");
  // Nothing is stored.
  EXPECT_EQ(m.Call<domain::AIManagerModelDefaultsGetResp>(kCallModelDefaultsGet, {}, "user")->Items.size(), 133u);

  // A status other than 200 must fail the call itself, with the provider's body in the message.
  fake.Script(R"({"status": 429, "body": "rate limited"})");
  auto limited = m.Call<domain::AIManagerFetchOpenRouterModelsResp>(kCallFetchOpenRouterModels, {}, "user");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "fetch openrouter models: openrouter returned 429: rate limited");
}

}  // namespace
}  // namespace quillnest::aimanager
