// How "crawl.start" turns a crawl card, an inline configuration and
// overrides into one crawl configuration: the three are merged as maps of
// card-data keys (later ones win, shallowly) and the merged map is read
// into a `Config` with the start defaults (100 pages, a hidden window).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/crawl/task/task.h"
#include "pkg/domain/gen/crawl.h"
#include "zarvo/base/error.h"

namespace quillnest::crawl {

// Card-data keys to values: texts, booleans, numbers, lists and maps.
using DataMap = std::map<std::string, zarvo::schema::Any>;

// The fallback id the card reader is given.
inline constexpr std::string_view kCardFallbackID = "crawl-card";

// The merged configuration, not yet validated. Errors are the bare
// "crawl: ..." texts; the caller adds its prefix.
zarvo::base::Result<Config> ResolveStartConfig(const domain::BrowserCrawlStartReq& req);

// The inline configuration's non-zero fields as card-data entries.
DataMap ConfigToMap(const domain::BrowserCrawlConfig& cfg);

// Reads a merged map with the start defaults applied.
zarvo::base::Result<Config> ParseCrawlConfigFromData(const DataMap& data);

// A duration text ("500ms", "1h2m", "0", "-3s"); nullopt when it does not
// read.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Whole seconds of a pause, a positive fraction rounded up, so that a limit
// below a second still pauses.
std::int32_t PauseSeconds(std::chrono::nanoseconds d);

}  // namespace quillnest::crawl
