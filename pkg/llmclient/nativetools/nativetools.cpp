// The native web-search providers and the registry that consults them.
#include "pkg/llmclient/nativetools/nativetools.h"

#include "zarvo/base/text.h"

namespace quillnest::nativetools {

namespace {

using zarvo::schema::Any;

// Both tools made below share this name, so only their Type tells them apart, and Reconcile goes
// by Type alone.
constexpr std::string_view kWebSearchName = "web_search";

class AnthropicProvider final : public Provider {
 public:
  bool Match(std::string_view m) const override { return m.find("claude") != std::string_view::npos; }
  std::string_view Name() const override { return "anthropic"; }
  std::string_view Protocol() const override { return "anthropic"; }
  std::optional<ToolSpec> WebSearch() const override {
    ToolSpec t;
    t.Name = std::string(kWebSearchName);
    t.Type = "web_search_20250305";
    return t;
  }
};

class BigModelProvider final : public Provider {
 public:
  bool Match(std::string_view m) const override { return m.starts_with("glm-"); }
  std::string_view Name() const override { return "bigmodel"; }
  // No client protocol carries this name, so Reconcile never keeps the tool;
  // it exists for a future client of that service.
  std::string_view Protocol() const override { return "bigmodel"; }
  std::optional<ToolSpec> WebSearch() const override {
    ToolSpec t;
    t.Name = std::string(kWebSearchName);
    t.Type = "web_search";
    std::map<std::string, Any> settings;
    settings["enable"] = true;
    // The key repeats the tool's type because each entry is written into the request's tool object
    // beside type and name, giving "web_search":{"enable":true} there.
    t.NativeConfig["web_search"] = std::move(settings);
    return t;
  }
};

class OpenAIProvider final : public Provider {
 public:
  bool Match(std::string_view m) const override {
    return m.starts_with("gpt-") || m.starts_with("o1") || m.starts_with("o3");
  }
  std::string_view Name() const override { return "openai"; }
  std::string_view Protocol() const override { return ""; }
  // Having no tool is still an answer: AppendWebSearch stops at this provider, so one registered
  // later is not asked about a "gpt-" model.
  std::optional<ToolSpec> WebSearch() const override { return std::nullopt; }
};

}  // namespace

void Registry::Register(std::shared_ptr<const Provider> provider) { providers_.push_back(std::move(provider)); }

std::vector<ToolSpec> Registry::AppendWebSearch(std::vector<ToolSpec> tools, std::string_view model) const {
  // Tested before the loop, since a registered provider whose Match accepts every name would
  // otherwise add a tool for a blank model.
  if (zarvo::base::TrimSpace(model).empty()) return tools;
  const std::string lower = zarvo::base::ToLowerAscii(model);
  for (const auto& p : providers_) {
    if (!p->Match(lower)) continue;
    if (auto tool = p->WebSearch()) tools.push_back(std::move(*tool));
    // Outside the inner if on purpose: the first match ends the loop whether or not it gave a
    // tool.
    break;
  }
  return tools;
}

std::map<std::string, std::string> Registry::NativeTypesByProtocol() const {
  std::map<std::string, std::string> out;
  for (const auto& p : providers_) {
    auto tool = p->WebSearch();
    // An empty Type marks a function tool, so it must not become a key here.
    if (tool && !tool->Type.empty()) out[tool->Type] = std::string(p->Protocol());
  }
  return out;
}

std::vector<ToolSpec> Registry::Reconcile(std::vector<ToolSpec> tools, std::string_view protocol) const {
  if (tools.empty()) return tools;
  const auto types = NativeTypesByProtocol();
  // With protocol "anthropic", type "web_search_20250305" maps to "anthropic" and stays, while
  // "web_search" maps to "bigmodel" and goes. A type that is not in the map goes under every
  // protocol. The order of what remains is unchanged.
  std::erase_if(tools, [&](const ToolSpec& t) {
    if (t.Type.empty()) return false;
    auto it = types.find(t.Type);
    return it == types.end() || it->second != protocol;
  });
  return tools;
}

std::shared_ptr<const Provider> NewAnthropicProvider() { return std::make_shared<AnthropicProvider>(); }
std::shared_ptr<const Provider> NewBigModelProvider() { return std::make_shared<BigModelProvider>(); }
std::shared_ptr<const Provider> NewOpenAIProvider() { return std::make_shared<OpenAIProvider>(); }

// Order matters where a name fits two providers: "gpt-claude" goes to the Anthropic one,
// registered first. A provider the caller adds later is asked only about models that none of these
// three match.
Registry NewDefaultRegistry() {
  Registry r;
  r.Register(NewAnthropicProvider());
  r.Register(NewBigModelProvider());
  r.Register(NewOpenAIProvider());
  return r;
}

}  // namespace quillnest::nativetools
