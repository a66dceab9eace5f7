// Script card settings and the script block of a card body.
#include "pkg/scriptcard/script_card.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::scriptcard {

using quillnest::cards::DataMap;
using quillnest::cards::DataValue;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Result;
using zarvo::base::TrimSpace;

namespace {

// The type names the messages use for the card reader's value kinds.
std::string_view TypeName(const DataValue& v) {
  // These names end up in the error texts, and the tests compare those word for word: `outputs:
  // [a]` must give "got []interface {}".
  switch (v.kind) {
    case DataValue::Kind::kString: return "string";
    case DataValue::Kind::kBool: return "bool";
    case DataValue::Kind::kFlowList: return "[]interface {}";
    case DataValue::Kind::kStringList: return "[]string";
    case DataValue::Kind::kMap: return "map[string]interface {}";
  }
  return "unknown";
}

// The map pointer is used unchecked, so the caller must first see that the kind is kMap, as
// ParseConfig does for both exec and budget. The result points into the caller's data, and null
// means the key is absent.
const DataValue* Member(const DataValue& map, std::string_view key) {
  auto it = map.map->find(key);
  return it == map.map->end() ? nullptr : &it->second;
}

bool IsList(const DataValue& v) {
  return v.kind == DataValue::Kind::kFlowList || v.kind == DataValue::Kind::kStringList;
}

// The reader's lists hold only texts, so no entry can be of another type.
Result<std::vector<std::string>> ParseNames(const DataValue& v, bool unique) {
  if (!IsList(v)) return Fail(fmt::format("expected list of strings, got {}", TypeName(v)));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    // Trimming comes before both checks below, so [a, " a "] holds the same name twice and fails
    // at entry 1, counted from zero.
    std::string name(TrimSpace(v.items[i]));
    if (name.empty()) {
      // `unique` also makes the parse strict about blanks: inputs refuse a blank entry, while
      // capabilities drop it and keep any repeated names.
      if (unique) return Fail(fmt::format("entry {} is empty", i));
      continue;
    }
    if (unique && std::find(out.begin(), out.end(), name) != out.end()) {
      return Fail(fmt::format("entry {} duplicates {}", i, Quote(name)));
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Blank text gives 0, which ApplyBudget treats like a limit that was not set. Signs, points and
// inner blanks all fail the digit test, so the result is never negative.
Result<std::int64_t> ParseBudgetInt(const DataValue& v) {
  if (v.kind != DataValue::Kind::kString) return Fail(fmt::format("unsupported type {}", TypeName(v)));
  std::string_view s = TrimSpace(v.text);
  if (s.empty()) return std::int64_t{0};
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(fmt::format("not an unsigned integer: {}", Quote(s)));
  }
  // A lone "0" passes, while "0120" and "00" are refused.
  if (s.size() > 1 && s.front() == '0') return Fail(fmt::format("leading-zero integer: {}", Quote(s)));
  // A value past what a budget can hold is refused, never wrapped around
  // into a small one.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : s) {
    const int digit = c - '0';
    // The test is turned around so that n * 10 + digit is never computed when it would overflow.
    // With n = 922337203685477580, digit 7 gives a bound equal to n and passes as the largest
    // value; digit 8 lowers the bound to 922337203685477579 and is refused.
    if (n > (kMax - digit) / 10) return Fail(fmt::format("out of range: {}", Quote(s)));
    n = n * 10 + digit;
  }
  return n;
}

// Fills cfg key by key in table order and stops at the first bad value. Fields set before a
// failure stay set, but ParseConfig then returns the error and drops cfg. Budget keys outside the
// table are ignored.
Result<void> ApplyBudget(Config& cfg, const DataValue& budget) {
  struct Key {
    std::string_view name;
    // A pointer to member lets one loop write four different Config fields; a new limit needs only
    // a new row.
    std::int64_t Config::*field;
    std::int64_t min, max;  // max 0: no upper bound
  };
  static constexpr Key kKeys[] = {
      {"max_duration_sec", &Config::MaxDurationSec, 1, 300},
      {"max_host_calls", &Config::MaxHostCalls, 1, 64},
      {"max_instructions", &Config::MaxInstructions, 1, 0},
      {"max_output_bytes", &Config::MaxOutputBytes, 1, 0},
  };
  for (const Key& k : kKeys) {
    const DataValue* v = Member(budget, k.name);
    if (v == nullptr) continue;
    Result<std::int64_t> n = ParseBudgetInt(*v);
    if (!n) return Fail(zarvo::base::Wrapf(n.error(), "data.exec.budget.{}: {}", k.name, n.error().Text()));
    // Zero skips the range checks, so `max_instructions: 0` is accepted although its minimum is 1.
    if (*n != 0) {
      if (k.max != 0 && (*n < k.min || *n > k.max)) {
        return Fail(fmt::format("data.exec.budget.{}={} is out of range [{}, {}]", k.name, *n, k.min, k.max));
      }
      if (k.max == 0 && *n < k.min) {
        return Fail(fmt::format("data.exec.budget.{}={} is below the minimum {}", k.name, *n, k.min));
      }
    }
    cfg.*k.field = *n;
  }
  return {};
}

std::size_t LeadingBlanks(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

}  // namespace

// Checks run in a fixed order and the first failure is the only one reported. Other keys under
// exec, such as `kind`, are passed over without an error, and an absent key leaves its field at
// the default.
Result<Config> ParseConfig(const DataMap* data) {
  if (data == nullptr) return Fail("data.exec: data map is nil");
  auto it = data->find("exec");
  if (it == data->end()) return Fail("data.exec is required for script cards");
  const DataValue& exec = it->second;
  if (exec.kind != DataValue::Kind::kMap) {
    return Fail(fmt::format("data.exec must be a mapping, got {}", TypeName(exec)));
  }
  Config cfg;
  if (const DataValue* v = Member(exec, "inputs")) {
    auto names = ParseNames(*v, true);
    if (!names) return Fail(zarvo::base::Wrapf(names.error(), "data.exec.inputs: {}", names.error().Text()));
    cfg.Inputs = std::move(*names);
  }
  if (const DataValue* v = Member(exec, "outputs")) {
    if (v->kind != DataValue::Kind::kString) {
      return Fail(fmt::format("data.exec.outputs: must be a single string, got {}", TypeName(*v)));
    }
    cfg.Outputs = std::string(TrimSpace(v->text));
  }
  if (const DataValue* v = Member(exec, "gate_card")) {
    if (v->kind != DataValue::Kind::kString) {
      return Fail(fmt::format("data.exec.gate_card: must be a single string, got {}", TypeName(*v)));
    }
    cfg.GateCard = std::string(TrimSpace(v->text));
  }
  if (const DataValue* v = Member(exec, "capabilities")) {
    auto caps = ParseNames(*v, false);
    if (!caps) return Fail(zarvo::base::Wrapf(caps.error(), "data.exec.capabilities: {}", caps.error().Text()));
    cfg.Capabilities = std::move(*caps);
  }
  if (const DataValue* v = Member(exec, "budget")) {
    if (v->kind != DataValue::Kind::kMap) {
      return Fail(fmt::format("data.exec.budget: must be a mapping, got {}", TypeName(*v)));
    }
    // The error goes on unchanged because ApplyBudget already put the full key path in it;
    // ParseNames knows no path, so its errors are wrapped above.
    if (auto st = ApplyBudget(cfg, *v); !st) return Fail(st.error());
  }
  // Must follow the budget step: a missing key, a blank text and an explicit 0 all arrive here as
  // 0 and become 60. The other three limits stay 0.
  if (cfg.MaxDurationSec == 0) cfg.MaxDurationSec = kDefaultMaxDurationSec;
  return cfg;
}

std::optional<std::string> ExtractZarvoBlock(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Drops a carriage return only when a newline follows. Left in, it would stick to the tag and
    // to the closing fence, and neither would match.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  // The lines are views into `text`, which must stay unchanged until the source has been copied
  // out.
  std::vector<std::string_view> lines = zarvo::base::Split(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].substr(LeadingBlanks(lines[i]));
    std::size_t ticks = 0;
    while (ticks < line.size() && line[ticks] == '`') ++ticks;
    if (ticks < 3) continue;
    std::string_view info = line.substr(ticks);
    // When a blank is not found, find gives npos, so the smaller position wins and two misses keep
    // the whole text. "```zarvo main file" gives "zarvo"; "``` zarvo" gives an empty tag and does
    // not match.
    info = info.substr(0, std::min(info.find(' '), info.find('\t')));
    if (!zarvo::base::EqualFoldAscii(info, "zarvo")) continue;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view close = lines[j].substr(LeadingBlanks(lines[j]));
      std::size_t n = 0;
      while (n < close.size() && close[n] == '`') ++n;
      // A closing line needs exactly as many backticks as the opening one and nothing but blanks
      // after them. A block opened with four can therefore hold a line of three as plain text.
      if (n != ticks || LeadingBlanks(close.substr(n)) != close.size() - n) continue;
      std::string source;
      for (std::size_t k = i + 1; k < j; ++k) {
        if (k > i + 1) source += '\n';
        source += lines[k];
      }
      return std::string(TrimSpace(source));
    }
    // The inner loop has already tried every later line, so an unclosed block ends the search.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillnest::scriptcard
