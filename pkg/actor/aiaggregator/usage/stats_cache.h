// The pool actor's copy of recent usage statistics (per unit key) and of the
// provider gate's in-flight counts (per provider), refreshed in the
// background and read by the smart strategy without waiting. mu_ guards both
// maps; refreshes replace a map whole, so a reader never sees a partly
// filled one.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "pkg/llmclient/client_stack.h"
#include "pkg/service/aistatsquery/aistatsquery.h"

namespace quillnest::aiaggregator {

class StatsCache {
 public:
  std::map<aistatsquery::Key, aistatsquery::Stats> Snapshot() const;
  void Store(std::map<aistatsquery::Key, aistatsquery::Stats> entries);
  void StoreProviderUsage(std::map<std::string, llmclient::ProviderUsage> usage);
  // A zero record for a provider without a gate.
  llmclient::ProviderUsage ProviderUsage(const std::string& provider) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<aistatsquery::Key, aistatsquery::Stats> entries_;
  std::map<std::string, llmclient::ProviderUsage> provider_use_;
};

}  // namespace quillnest::aiaggregator
