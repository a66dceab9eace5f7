// The start configuration of a crawl: card, inline configuration and
// overrides merged as card-data maps and read into a `Config`.
#include "pkg/actor/crawl/task/start_config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/cards/cardstore_data.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/codec.h"

namespace quillnest::crawl {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zarvo::transport::AnyList;
using zarvo::transport::AnyMap;

namespace {

// Recursion turns nested card maps into nested `AnyMap` values, the only shape the "extract"
// reader accepts, and both list kinds into `AnyList`, which `GetStringSlice` reads. There is no
// number case, so a number on a card can arrive only as text and is parsed later by `GetIntValue`.
zs::Any FromCardValue(const cards::DataValue& v) {
  switch (v.kind) {
    case cards::DataValue::Kind::kString: return zs::Any(v.text);
    case cards::DataValue::Kind::kBool: return zs::Any(v.boolean);
    case cards::DataValue::Kind::kFlowList:
    case cards::DataValue::Kind::kStringList: {
      AnyList list;
      for (const auto& item : v.items) list.emplace_back(item);
      return zs::Any(std::move(list));
    }
    case cards::DataValue::Kind::kMap: {
      AnyMap m;
      for (const auto& [k, inner] : *v.map) m.emplace(k, FromCardValue(inner));
      return zs::Any(std::move(m));
    }
  }
  return {};
}

// A value's plain text form: texts as they are, numbers in decimal,
// booleans as "true"/"false".
std::string TextOf(const zs::Any& v) {
  if (const auto* s = v.Get<std::string>()) return *s;
  if (const auto* b = v.Get<bool>()) return *b ? "true" : "false";
  if (const auto* i = v.Get<std::int32_t>()) return std::to_string(*i);
  if (const auto* i = v.Get<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = v.Get<double>()) {
    // Whole doubles print without a fraction or exponent, so 3.0 reads "3" while 2.5 takes the
    // general format. The 1e15 bound keeps the cast exact and well inside the 64-bit range.
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(*d));
    }
    return fmt::format("{}", *d);
  }
  if (v.IsNil()) return "<nil>";
  return std::string(v.TypeName());
}

std::optional<std::string> GetString(const DataMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return TextOf(it->second);
}

// Accepts the typed list that `ConfigToMap` stores as well as the `AnyList` built from a card. Any
// other value becomes a list of one, so a single seed may be given as plain text.
std::optional<std::vector<std::string>> GetStringSlice(const DataMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  if (const auto* list = it->second.Get<std::vector<std::string>>()) return *list;
  if (const auto* list = it->second.Get<AnyList>()) {
    std::vector<std::string> out;
    for (const auto& item : *list) out.push_back(TextOf(item));
    return out;
  }
  return std::vector<std::string>{TextOf(it->second)};
}

// Nullopt means "not a readable number", and callers then keep their default. Doubles lose their
// fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
std::optional<std::int64_t> GetIntValue(const zs::Any& v) {
  if (const auto* i = v.Get<std::int32_t>()) return *i;
  if (const auto* i = v.Get<std::int64_t>()) return *i;
  if (const auto* d = v.Get<double>()) {
    // The bound sits just under the 64-bit maximum (about 9.22e18), because casting a double
    // outside that range is undefined.
    if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const auto* s = v.Get<std::string>()) {
    const std::string_view t = zb::TrimSpace(*s);
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole trimmed text must be one decimal number: " 42 " gives 42, while "42s", an empty
    // text or a value beyond 64 bits gives nullopt.
    if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::int64_t> GetInt(const DataMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return GetIntValue(it->second);
}

std::int32_t Clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The reason a duration text does not read, in the duration reader's words.
std::string DurationError(std::string_view text) { return fmt::format("time: invalid duration {:?}", text); }

}  // namespace

// Sums number-and-unit pairs in nanoseconds, one pair per pass. "1h2m" adds 1 * 3600e9, then 2 *
// 60e9, giving 3.72e12. A sign may stand only at the front and applies to the whole sum.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "5" reaches the unit test with an empty unit
  // and is refused.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return std::nullopt;
  long double total = 0;
  while (!rest.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      whole = whole * 10 + (rest[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        scale /= 10;
        frac += (rest[i] - '0') * scale;
        ++i;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "5.s" read, "." and "s" do not.
    if (!digits) return std::nullopt;
    // The unit runs up to the next digit or point, which is what splits "1h2m" into two pairs. A
    // space is taken into the unit, so "1h 2m" fails on the unknown unit "h ".
    std::size_t u = i;
    while (u < rest.size() && rest[u] != '.' && (rest[u] < '0' || rest[u] > '9')) ++u;
    const std::string_view unit = rest.substr(i, u - i);
    long double ns_per = 0;
    if (unit == "ns")
      ns_per = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      ns_per = 1e3;
    else if (unit == "ms")
      ns_per = 1e6;
    else if (unit == "s")
      ns_per = 1e9;
    else if (unit == "m")
      ns_per = 60e9;
    else if (unit == "h")
      ns_per = 3600e9;
    else
      return std::nullopt;
    total += (whole + frac) * ns_per;
    // Tested after each pair, so a sum too large for a nanosecond count (about 292 years) is
    // refused before the cast below.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    rest.remove_prefix(u);
  }
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::int32_t PauseSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Adding one less than a second before dividing rounds up: 500ms gives 1, exactly 2s stays 2,
  // and 2.1s gives 3.
  const std::int64_t secs = (d.count() + 999'999'999) / 1'000'000'000;
  // The clamp matters for long texts: a 64-bit nanosecond count can hold about 9.2e9 seconds, more
  // than a 32-bit integer.
  return Clamp32(secs);
}

// A zero, false or empty field counts as not given and is left out, so it can't overwrite the
// card's entry when the maps merge. To set such a value over a card, use the overrides, which are
// copied unfiltered.
DataMap ConfigToMap(const domain::BrowserCrawlConfig& cfg) {
  DataMap m;
  if (!cfg.Seeds.empty()) m["seeds"] = zs::Any(cfg.Seeds);
  if (cfg.MaxDepth != 0) m["max_depth"] = zs::Any(cfg.MaxDepth);
  if (cfg.MaxPages != 0) m["max_pages"] = zs::Any(cfg.MaxPages);
  if (cfg.SameDomain) m["same_domain"] = zs::Any(true);
  if (!cfg.RateLimit.empty()) m["rate_limit"] = zs::Any(cfg.RateLimit);
  if (!cfg.Mode.empty()) m["mode"] = zs::Any(cfg.Mode);
  if (!cfg.Profile.empty()) m["profile"] = zs::Any(cfg.Profile);
  if (!cfg.ExtractSchema.empty() || !cfg.ExtractSelectors.empty()) {
    AnyMap extract;
    if (!cfg.ExtractSchema.empty()) extract["schema"] = zs::Any(cfg.ExtractSchema);
    if (!cfg.ExtractSelectors.empty()) extract["selectors"] = zs::Any(AnyMap(cfg.ExtractSelectors));
    m["extract"] = zs::Any(std::move(extract));
  }
  if (!cfg.InstanceID.empty()) m["instance_id"] = zs::Any(cfg.InstanceID);
  return m;
}

// Defaults are set first and replaced only by entries that are present and readable, so a
// "max_pages" of "many" leaves 100. Only a bad "rate_limit" text makes the whole read fail.
zb::Result<Config> ParseCrawlConfigFromData(const DataMap& data) {
  Config c;
  c.MaxPages = 100;
  c.Mode = std::string(kModeHiddenWindow);
  if (auto seeds = GetStringSlice(data, "seeds")) c.Seeds = std::move(*seeds);
  if (auto v = GetInt(data, "max_depth")) c.MaxDepth = Clamp32(*v);
  if (auto v = GetInt(data, "max_pages")) c.MaxPages = Clamp32(*v);
  if (auto it = data.find("same_domain"); it != data.end()) {
    // Only a real boolean counts here; the text "true" leaves the field as it was.
    if (const auto* b = it->second.Get<bool>()) c.SameDomain = *b;
  }
  if (auto v = GetString(data, "profile")) c.Profile = std::move(*v);
  if (auto v = GetString(data, "mode")) c.Mode = std::move(*v);
  if (auto v = GetString(data, "instance_id")) c.InstanceID = std::move(*v);
  if (auto it = data.find("rate_limit"); it != data.end()) {
    const auto* text = it->second.Get<std::string>();
    // Text is a duration and needs a unit, while a number is a count of seconds: 2 and "2s" both
    // give 2, but the text "2" is an error. An empty text fails both branches and leaves the limit
    // unset.
    if (text && !text->empty()) {
      std::optional<std::chrono::nanoseconds> d = ParseDuration(*text);
      if (!d)
        return zb::Fail(zb::Error(fmt::format("crawl: invalid rate_limit {:?}: {}", *text, DurationError(*text))));
      // Must come before `PauseSeconds`, which would quietly turn a negative duration into no
      // pause.
      if (d->count() < 0) return zb::Fail(zb::Error("crawl: rate_limit must be >= 0"));
      c.RateLimit = PauseSeconds(*d);
    } else if (auto secs = GetIntValue(it->second)) {
      c.RateLimit = Clamp32(*secs);
    }
  }
  if (auto it = data.find("extract"); it != data.end()) {
    if (const auto* extract = it->second.Get<AnyMap>()) {
      if (auto v = GetString(*extract, "schema")) c.ExtractSchema = std::move(*v);
      if (auto sel = extract->find("selectors"); sel != extract->end()) {
        if (const auto* m = sel->second.Get<AnyMap>()) c.ExtractSelectors = *m;
      }
    }
  }
  // Any mode other than the performance one, including an empty or misspelt text, falls back to
  // the hidden window instead of failing.
  if (c.Mode != kModePerformance) c.Mode = std::string(kModeHiddenWindow);
  return c;
}

// Merging is per top-level key, in the order card, inline configuration, overrides. With
// "max_pages" 50 on the card, 20 inline and 5 in the overrides, the result is 5. "extract" is
// replaced whole: an inline one holding only selectors discards the card's schema too.
zb::Result<Config> ResolveStartConfig(const domain::BrowserCrawlStartReq& req) {
  DataMap merged;
  if (!req.Card.empty()) {
    cards::CardRecord card = cards::DecodeCard(kCardFallbackID, req.Card);
    // The type is checked before the data is merged, so a card of another kind stops the start
    // even if the inline configuration alone would do.
    if (card.Type != "crawl") {
      return zb::Fail(zb::Error(fmt::format("crawl: card type is {:?}, expected crawl", card.Type)));
    }
    if (card.Data) {
      for (const auto& [k, v] : *card.Data) merged[k] = FromCardValue(v);
    }
  }
  if (req.Config) {
    for (auto& [k, v] : ConfigToMap(*req.Config)) merged[k] = std::move(v);
  }
  for (const auto& [k, v] : req.Overrides) merged[k] = v;
  return ParseCrawlConfigFromData(merged);
}

}  // namespace quillnest::crawl
