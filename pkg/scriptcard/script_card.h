// Script cards: a card whose data block holds an execution mapping under
// "exec" and whose body holds the script in a ```zarvo fenced block. This
// reads the execution settings (checking each value and naming its key
// path in the error) and finds the script source in the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cards/cardstore_data.h"
#include "zarvo/base/error.h"

namespace quillnest::scriptcard {

struct Config {
  std::vector<std::string> Inputs;
  std::string Outputs;
  std::string GateCard;
  std::vector<std::string> Capabilities;
  std::int64_t MaxDurationSec = 0;
  std::int64_t MaxHostCalls = 0;
  std::int64_t MaxInstructions = 0;
  std::int64_t MaxOutputBytes = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr std::int64_t kDefaultMaxDurationSec = 60;

// The settings of a card's data map (null: no data block).
zarvo::base::Result<Config> ParseConfig(const quillnest::cards::DataMap* data);

// The source of the first complete fenced block tagged "zarvo" (any case),
// trimmed; nullopt when the first such block is never closed or none exists.
std::optional<std::string> ExtractZarvoBlock(std::string_view body);

}  // namespace quillnest::scriptcard
