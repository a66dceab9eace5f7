// Provider-native web search: some model services search the web on their
// own side when a request offers a tool of a particular native type. This
// registry knows those tools: it adds the one a model's service offers to a
// turn's tool list, and, once the unit that will serve the request is known
// (it may speak another protocol than the model the agent named), removes
// the native tools that unit's protocol cannot carry.
//
// A native tool is a catalogue ToolSpec whose Type is not empty; the tools
// made here set only Name, Type and NativeConfig. A function tool has an
// empty Type and is never touched.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::nativetools {

using domain::ToolSpec;

// One source of native tools. Providers hold no state.
class Provider {
 public:
  virtual ~Provider() = default;
  // Whether this provider speaks for the model (given lower-cased).
  virtual bool Match(std::string_view lower_model) const = 0;
  virtual std::string_view Name() const = 0;
  // The client protocol that can carry this provider's native tools, or "".
  virtual std::string_view Protocol() const = 0;
  // A new web-search tool on every call, or nothing when there is none.
  virtual std::optional<ToolSpec> WebSearch() const = 0;
};

// An ordered list of providers, consulted in registration order. Filled once
// by its owner before use and only read afterwards, so any number of tasks
// may then use it at the same time.
class Registry {
 public:
  void Register(std::shared_ptr<const Provider> provider);

  // The list with at most one native web-search tool appended: the first
  // provider matching the model decides (a matching provider without such a
  // tool ends the search). A blank model leaves the list as it came. The
  // list is not searched for an existing web-search tool.
  std::vector<ToolSpec> AppendWebSearch(std::vector<ToolSpec> tools, std::string_view model) const;

  // A new list in the same order without the native tools whose type no
  // provider of `protocol` gives; function tools all stay.
  std::vector<ToolSpec> Reconcile(std::vector<ToolSpec> tools, std::string_view protocol) const;

  // Native tool type -> protocol, from the providers' web-search tools (a
  // later provider giving the same type wins).
  std::map<std::string, std::string> NativeTypesByProtocol() const;

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

// The providers every aggregator and the agents register, in this order.
std::shared_ptr<const Provider> NewAnthropicProvider();  // "claude" anywhere in the name
std::shared_ptr<const Provider> NewBigModelProvider();   // names beginning "glm-"
std::shared_ptr<const Provider> NewOpenAIProvider();     // "gpt-", "o1", "o3": no native tool
// A registry holding the three above in that order.
Registry NewDefaultRegistry();

}  // namespace quillnest::nativetools
