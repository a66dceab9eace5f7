#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/testing/manager_client.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/test_support.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aimanager {
namespace {

using domain::AIManagerProviderConfigureReq;
using domain::AIManagerProviderFetchModelsReq;
using llmclient::testing::FakeProvider;
using persist::testing::TempDir;
using testing::Manager;

AIManagerProviderConfigureReq CatalogueProvider(std::string name, std::string kind, std::vector<std::string> models,
                                                std::string endpoint = "http://127.0.0.1:1/v1", std::string key = "") {
  AIManagerProviderConfigureReq r{};
  r.Name = std::move(name);
  r.Kind = std::move(kind);
  r.Endpoint = std::move(endpoint);
  r.AuthToken = std::move(key);
  for (std::string& m : models) {
    r.Models.push_back(
        domain::ProviderModel{.Name = std::move(m), .MaxTokens = static_cast<std::int32_t>(r.Models.size() + 1)});
  }
  return r;
}

TEST(ModelList, ListsEachModelNameOnceUnderItsFirstProvider) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, CatalogueProvider("A", "openai", {"m1", "m2"})), "ok");
  ASSERT_EQ(m.Err(kCallProviderConfigure, CatalogueProvider("B", "openai", {"m3", "m1"})), "ok");
  auto list = m.Call<domain::ModelListResp>(kCallModelList, {}, "user");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const domain::Model& x : list->Items) got.push_back(x.Id + "@" + x.Provider + ":" + std::to_string(x.MaxTokens));
  EXPECT_EQ(got, (std::vector<std::string>{"m1@A:1", "m2@A:2", "m3@B:1"}));
}

TEST(ListUnits, FiltersByTheExactModality) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, CatalogueProvider("A", "openai", {"chat-1", "gpt-image-1"})), "ok");
  // Chat models of a protocol the automatic pool does not speak are left
  // out; their image models are not.
  ASSERT_EQ(m.Err(kCallProviderConfigure, CatalogueProvider("G", "gemini", {"gemini-chat", "gemini-3-pro-image"})),
            "ok");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {"A::chat-1", "A::gpt-image-1", "G::gemini-3-pro-image"}},
      {"image", {"A::gpt-image-1", "G::gemini-3-pro-image"}},
      {"Image", {}},
      {"chat", {"A::chat-1"}},
  };
  for (const auto& [modality, want] : cases) {
    auto units =
        m.Call<domain::AIManagerListUnitsResp>(kCallListUnits, domain::AIManagerListUnitsReq{modality}, "user");
    ASSERT_TRUE(units) << units.error().Text();
    std::vector<std::string> got;
    for (const auto& u : units->Items) got.push_back(u.ProviderName + "::" + u.Model);
    EXPECT_EQ(got, want) << modality;
  }
}

// Catalogues fetched from the loopback fake provider, whose model routes
// answer three models ("fake-chat-1", "fake-chat-2", "fake-image-1") and
// whose "/responses" turns the made-up model away with a 400.
class FetchModels : public ::testing::Test {
 protected:
  FetchModels()
      : m_(tmp_.path(), [this](Options& o) {
          o.openai_base_url = fake_.BaseURL() + "/v1";
          o.anthropic_base_url = fake_.BaseURL();
        }) {
    fake_.Reset();
  }

  struct Outcome {
    std::string models;  // "name/modality/protocol" joined by ", ", or the error
    std::vector<llmclient::testing::RecordedRequest> requests;
  };
  Outcome Fetch(const AIManagerProviderFetchModelsReq& req, std::string role = "admin") {
    auto got = m_.Call<domain::AIManagerProviderFetchModelsResp>(kCallProviderFetchModels, req, std::move(role));
    Outcome out;
    if (!got) {
      out.models = "error: " + got.error().Text();
    } else {
      for (const domain::FetchedModel& f : got->Models) {
        if (!out.models.empty()) out.models += ", ";
        out.models += f.Name + "/" + f.Modality + "/" + f.Protocol;
      }
    }
    out.requests = fake_.Requests();
    fake_.Reset();
    return out;
  }

  FakeProvider& fake_ = FakeProvider::Shared();
  TempDir tmp_;
  Manager m_;
};

constexpr std::string_view kFakeModels = "fake-chat-1/chat/{0}, fake-chat-2/chat/{0}, fake-image-1/image/{0}";
std::string FakeModels(std::string_view protocol) { return fmt::format(fmt::runtime(kFakeModels), protocol); }

TEST_F(FetchModels, BuiltInListsAndTheAnthropicList) {
  const std::string base = fake_.BaseURL();
  Outcome gemini = Fetch({.Name = "g", .Endpoint = base, .Kind = "gemini"});
  EXPECT_EQ(gemini.models,
            "gemini-3.1-flash-image-preview/image/gemini, gemini-3-pro-image-preview/image/gemini, "
            "gemini-3-pro-image/image/gemini, gemini-2.5-flash-image-preview/image/gemini");
  EXPECT_TRUE(gemini.requests.empty());

  fake_.Script(R"({"status": 401, "body": "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\"}}"})");
  Outcome refused = Fetch({.Name = "a", .Endpoint = base + "/", .Kind = "anthropic", .AuthToken = "sk-a"});
  EXPECT_EQ(refused.models,
            "claude-opus-4-7/chat/anthropic, claude-opus-4/chat/anthropic, claude-sonnet-4-6/chat/anthropic, "
            "claude-sonnet-4-5/chat/anthropic, claude-haiku-4-5/chat/anthropic");
  ASSERT_EQ(refused.requests.size(), 1u);
  EXPECT_EQ(refused.requests[0].path, "/v1/models");
  ASSERT_NE(refused.requests[0].Header("x-api-key"), nullptr);
  EXPECT_EQ(*refused.requests[0].Header("x-api-key"), "sk-a");
  ASSERT_NE(refused.requests[0].Header("anthropic-version"), nullptr);
  EXPECT_EQ(*refused.requests[0].Header("anthropic-version"), "2023-06-01");

  // An endpoint that already ends in "/v1" gets no second one; an empty one
  // is the configured default.
  for (const std::string& endpoint : {base + "/v1", std::string()}) {
    Outcome listed = Fetch({.Name = "a", .Endpoint = endpoint, .Kind = "anthropic"});
    EXPECT_EQ(listed.models, FakeModels("anthropic")) << endpoint;
    ASSERT_EQ(listed.requests.size(), 1u);
    EXPECT_EQ(listed.requests[0].path, "/v1/models");
    EXPECT_EQ(listed.requests[0].Header("x-api-key"), nullptr);
  }
}

TEST_F(FetchModels, OpenAIStyleListsProbeTheResponsesRoute) {
  const std::string base = fake_.BaseURL();
  // An empty endpoint is the configured default base; the probe's 400 for
  // the made-up model means the route exists.
  Outcome probed = Fetch({.Name = "o", .Endpoint = "", .Kind = "openai", .AuthToken = "sk-o"});
  EXPECT_EQ(probed.models, FakeModels("responses"));
  ASSERT_EQ(probed.requests.size(), 2u);
  EXPECT_EQ(probed.requests[0].method, "GET");
  EXPECT_EQ(probed.requests[0].path, "/v1/models");
  EXPECT_EQ(*probed.requests[0].Header("Authorization"), "Bearer sk-o");
  EXPECT_EQ(probed.requests[1].method, "POST");
  EXPECT_EQ(probed.requests[1].path, "/v1/responses");
  EXPECT_EQ(probed.requests[1].body, R"({"model":"__probe__","input":"ping","max_output_tokens":1})");
  EXPECT_EQ(*probed.requests[1].Header("Content-Type"), "application/json");

  struct Case {
    std::string probe_script;  // the answer to the probe
    std::string want;
  };
  const Case cases[] = {
      {R"({"status": 404, "body": "{}"})", "openai"},
      {R"({"status": 405, "body": ""})", "openai"},
      {R"({"status": 400, "body": "Route NOT Found"})", "openai"},
      {R"({"status": 400, "body": "{\"error\": \"unknown route\"}"})", "openai"},
      {R"({"status": 401, "body": "{\"error\": \"invalid api key\"}"})", "responses"},
  };
  for (const Case& c : cases) {
    fake_.Script(
        R"({"body": "{\"data\": [{\"id\": \"a\"}, {\"id\": \"\"}, {\"id\": \"b-image-1\", \"owned_by\": \"x\"}]}"})");
    fake_.Script(c.probe_script);
    Outcome got = Fetch({.Name = "o", .Endpoint = base + "//", .Kind = "openai"});
    EXPECT_EQ(got.models, "a/chat/" + c.want + ", b-image-1/image/" + c.want) << c.probe_script;
    ASSERT_EQ(got.requests.size(), 2u);
    EXPECT_EQ(got.requests[0].path, "/models");
    EXPECT_EQ(got.requests[0].Header("Authorization"), nullptr);
    EXPECT_EQ(got.requests[1].path, "/responses");
  }

  // Other kinds take their own name as the protocol and are not probed.
  Outcome endpoint = Fetch({.Name = "e", .Endpoint = base + "/v1", .Kind = "endpoint"});
  EXPECT_EQ(endpoint.models, FakeModels("endpoint"));
  EXPECT_EQ(endpoint.requests.size(), 1u);
}

TEST_F(FetchModels, FailuresOfTheOpenAIStyleList) {
  const std::string base = fake_.BaseURL();
  const std::string long_body(5000, 'e');
  struct Case {
    std::string script;  // empty: no service at the endpoint
    std::string endpoint;
    std::string want;  // the error text, or its start when it ends in "*"
  };
  const Case cases[] = {
      {R"({"status": 503, "body": "down for maintenance"})", base, "provider returned 503: down for maintenance"},
      {R"({"status": 500, "body": ")" + long_body + R"("})", base,
       "provider returned 500: " + std::string(4096, 'e') + "...(truncated)"},
      {R"({"body": "not json"})", base, "decode response: *"},
      {R"({"body": "{\"data\": {}}"})", base, R"(decode response: member "data" is not a JSON array)"},
      {"", "http://127.0.0.1:1", "fetch models: *"},
  };
  for (const Case& c : cases) {
    if (!c.script.empty()) fake_.Script(c.script);
    const std::string got = Fetch({.Name = "o", .Endpoint = c.endpoint, .Kind = "compatible"}).models;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with("error: " + c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, "error: " + c.want);
    }
  }
  // A status 200 without "data" is a list without models.
  fake_.Script(R"({"body": "{}"})");
  EXPECT_EQ(Fetch({.Name = "o", .Endpoint = base, .Kind = "compatible"}).models, "");
  EXPECT_EQ(Fetch({.Name = "o", .Endpoint = base, .Kind = "compatible", .Proxy = "ftp://proxy"}).models,
            R"(error: build proxy client: llmclient: unsupported proxy scheme "ftp" in "ftp://proxy")");
}

// The call can send a stored key, so only administrators make it, and a
// stored key goes only to the address its provider sends its requests to.
TEST_F(FetchModels, StoredKeysGoOnlyToTheirProvidersEndpoint) {
  const std::string base = fake_.BaseURL();
  ASSERT_EQ(m_.Err(kCallProviderConfigure, CatalogueProvider("P", "compatible", {"x"}, base + "/v1/", "sk-stored")),
            "ok");
  EXPECT_EQ(Fetch({.Name = "P", .Endpoint = base + "/v1", .Kind = "compatible"}, "user").models,
            R"(error: forbidden: requires admin role, got "user")");

  struct Case {
    std::string endpoint, key;
    const char* want;  // the Authorization header sent, or null for none
  };
  const Case cases[] = {
      {base + "/v1", "********", "Bearer sk-stored"},
      {base + "/v1", "", "Bearer sk-stored"},
      {base + "/v1", "sk-other", "Bearer sk-other"},
      {base + "/elsewhere", "********", nullptr},
      {base + "/elsewhere", "", nullptr},
  };
  for (const Case& c : cases) {
    fake_.Script(R"({"body": "{\"data\": [{\"id\": \"x\"}]}"})");
    Outcome got = Fetch({.Name = "P", .Endpoint = c.endpoint, .Kind = "compatible", .AuthToken = c.key});
    EXPECT_EQ(got.models, "x/chat/compatible") << c.endpoint;
    ASSERT_EQ(got.requests.size(), 1u);
    const std::string* sent = got.requests[0].Header("Authorization");
    if (c.want == nullptr) {
      EXPECT_EQ(sent, nullptr) << c.endpoint << " " << c.key << ": " << *sent;
    } else {
      ASSERT_NE(sent, nullptr) << c.endpoint << " " << c.key;
      EXPECT_EQ(*sent, c.want);
    }
  }
}

}  // namespace
}  // namespace quillnest::aimanager
