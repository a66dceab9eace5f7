// The cost rates: one price list per provider and model (per million input,
// output, cache-read and cache-write tokens, with tiers for large prompts),
// kept in memory and as one document per rate in the statistics store.
//
// Document names: "costs/" + esc(provider) + "--" + esc(model), where esc
// percent-escapes "%", "_", "-", "/" and "\", so no two rates share a
// document. Documents of the older naming (where "/" and "\" became "_" and
// two rates could meet under one name) still load: a rate's key always
// comes from its content. Saving a rate removes its older-named document
// when that document holds the same rate's key.
//
// Concurrency: `mu_` (reader-writer) guards the rates and versions; `save_mu_`
// orders configuring writers and is taken before `mu_`, so that a rate's
// documents are written in version order while readers (pricing, listing)
// never wait on the store. Neither lock is held while calling out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aistats.h"
#include "pkg/llmclient/telemetry.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"

namespace quillnest::aistats {

using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kCostsPrefix = "costs/";

namespace msg {
inline constexpr std::string_view kSaveCostRate = "aistats: save cost rate: {}";
inline constexpr std::string_view kCostIndexRequiresLister = "aistats: cost index requires Lister backend";
inline constexpr std::string_view kListCostRates = "aistats: list cost rates: {}";
inline constexpr std::string_view kLoadCostRate = "aistats: load cost rate {}: {}";
}  // namespace msg

// The document of a rate, and the one the older naming gave it.
std::string RateDocumentName(std::string_view provider, std::string_view model);
std::string LegacyRateDocumentName(std::string_view provider, std::string_view model);

class CostIndex {
 public:
  explicit CostIndex(std::shared_ptr<persist::Persist> store);

  // Stores the rate with the next version of its provider and model and
  // the current UTC time (whatever the rate carried) and saves it; the new
  // version. A refused save fails, the rate and version staying in memory.
  Result<std::int64_t> Configure(domain::AIStatsCostRate rate);
  std::optional<domain::AIStatsCostRate> Get(std::string_view provider, std::string_view model) const;
  // Rates whose provider and model equal the filters (an empty filter
  // matches all), by provider, then model.
  std::vector<domain::AIStatsCostRate> List(std::string_view provider, std::string_view model) const;
  // Fills the index from the store; a document that cannot be read stops
  // the loading, the rates read before it staying.
  Status Load();
  // The five amounts the rate of provider and model gives the usage; zeros
  // without a rate.
  llmclient::Cost CostForUsage(std::string_view provider, std::string_view model, const domain::UsageData& usage) const;

 private:
  const std::shared_ptr<persist::Persist> store_;
  std::mutex save_mu_;  // orders Configure's writes; taken before mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, domain::AIStatsCostRate> rates_;  // guarded by mu_; key provider + "/" + model
  std::map<std::string, std::int64_t> versions_;          // guarded by mu_
};

}  // namespace quillnest::aistats
