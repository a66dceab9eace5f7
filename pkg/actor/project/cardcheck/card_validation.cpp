// Card validation: the entry points, the checks common to every card, the
// table of per-type validators and the task-card checks.
#include "pkg/actor/project/cardcheck/card_validation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <array>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/project/cardcheck/card_contract.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_repair.h"
#include "pkg/actor/project/cardcheck/schedule_card.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/vars.h"
#include "pkg/domain/gen/project_wiki_part2.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::project {

using cards::CardRecord;
using cards::DataValue;
using zarvo::base::Quote;
using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

namespace {

// Counted in bytes and applied to the value alone; the mark is added on top, so a cut value is 512
// + 14 = 526 bytes long.
constexpr std::size_t kMessageValueLimit = 512;
// The field of an error about the whole text rather than one of its keys.
constexpr std::string_view kWholeCardField = "-";
constexpr std::string_view kTruncatedMark = "...(truncated)";

// Known executor kinds, in ascending byte order (the message lists them so).
constexpr std::array<std::string_view, 8> kExecKinds = {
    "crawl", "event_wait", "gate", "scatter", "script", "sub_map", "toolcall", "worker_task",
};
// Kinds that run without a worker, so a turn-end closing call cannot apply.
constexpr std::array<std::string_view, 3> kDeterministicExecKinds = {"crawl", "toolcall", "script"};
// ValidateCategory spells these names out again in its message, so a new category has to be added
// in both places.
constexpr std::array<std::string_view, 5> kTaskCategories = {"code", "explore", "execute", "research", "review"};
// Must stay in lower case, because the priority is lowered before it is looked up here.
constexpr std::array<std::string_view, 4> kPriorities = {"low", "medium", "high", "urgent"};

// An exact, case-sensitive match; callers trim or lower the value first where their field allows
// it.
template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

void Add(CardValidationErrors& out, std::string_view code, std::string_view field, std::string message) {
  out.push_back(CardValidationError{std::string(code), std::string(field), std::move(message)});
}

// Returns the value whatever its kind, so that a check can tell a key of the wrong kind from an
// absent one. CardDataString reads both as "".
const DataValue* DataAt(const CardRecord& card, std::string_view key) {
  if (!card.Data) return nullptr;
  auto it = card.Data->find(key);
  return it == card.Data->end() ? nullptr : &it->second;
}

// Accepts null and values that are not mappings, so lookups can be chained without tests in
// between, as in MapAt(DataAt(card, "extract"), "schema").
const DataValue* MapAt(const DataValue* map, std::string_view key) {
  if (map == nullptr || map->kind != DataValue::Kind::kMap) return nullptr;
  auto it = map->map->find(key);
  return it == map->map->end() ? nullptr : &it->second;
}

// Returns the text untrimmed, unlike CardDataString; callers that want to ignore outer blanks trim
// it themselves.
std::string StringOf(const DataValue* v) {
  return v != nullptr && v->kind == DataValue::Kind::kString ? v->text : std::string();
}

// The exec kind as written: the `kind` string of a mapping `exec`.
std::string ExecKindAsWritten(const CardRecord& card) {
  const DataValue* exec = DataAt(card, "exec");
  if (exec == nullptr || exec->kind != DataValue::Kind::kMap) return {};
  return StringOf(MapAt(exec, "kind"));
}

// Date, "T", time with seconds and an optional fraction, then "Z" or an
// offset: exactly the layout the time parser reads, with a literal "T".
bool IsRFC3339(std::string_view s) {
  // The length test comes first because it makes reading index 10 valid. The shortest accepted
  // form, YYYY-MM-DDTHH:MM:SSZ, has 10 + 1 + 8 + 1 = 20 characters, with the "T" at index 10.
  if (s.size() < 20 || s[10] != 'T') return false;
  return zarvo::base::Time::ParseRFC3339(s).has_value();
}

// A Go-style duration ("1m30s", "1.5h", "500ms") greater than zero.
bool IsPositiveDuration(std::string_view s) {
  // The sign is remembered rather than refused at once, so "-1s" is read like any other duration
  // and turned down at the end for not being positive.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return false;
  if (s.empty()) return false;
  // Set by any digit other than 0. That is enough to tell zero from non-zero without computing the
  // length, so long numbers cannot overflow: "0h0.0s" is refused and "0h1ms" accepted.
  bool nonzero = false;
  // Each round takes one number and its unit off the front: "1m30s" is read as 1 with m, then 30
  // with s. A number without a unit, or a unit without a number, fails.
  while (!s.empty()) {
    std::size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      nonzero = nonzero || s[i] != '0';
      digits = true;
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        nonzero = nonzero || s[i] != '0';
        digits = true;
        ++i;
      }
    }
    // Digits may stand on either side of the point, so "1.h" and ".5h" pass, but a lone "." does
    // not.
    if (!digits) return false;
    s.remove_prefix(i);
    // Microseconds appear three times because the micro sign and the Greek letter mu are different
    // characters that look alike.
    static constexpr std::array<std::string_view, 8> kUnits = {"ns", "us", "\u00b5s", "\u03bcs", "ms", "s", "m", "h"};
    std::string_view unit;
    for (std::string_view u : kUnits) {
      // The longest match wins. For "5ms" both "m" and "ms" fit; taking "m" would leave "s"
      // without a number and refuse a valid duration.
      if (s.starts_with(u) && u.size() > unit.size()) unit = u;
    }
    if (unit.empty()) return false;
    s.remove_prefix(unit.size());
  }
  return nonzero && !negative;
}

void ValidateExecKind(const CardRecord& card, CardValidationErrors& out) {
  const DataValue* exec = DataAt(card, "exec");
  if (exec == nullptr || exec->kind != DataValue::Kind::kMap) return;
  std::string kind(TrimSpace(StringOf(MapAt(exec, "kind"))));
  // A missing or blank kind is accepted, as is one that is not a string, since StringOf turns it
  // into "".
  if (kind.empty() || Contains(kExecKinds, kind)) return;
  Add(out, "task_exec_kind_unknown", "data.exec.kind",
      fmt::format("exec kind {} is not registered (known: {})", Quote(kind), fmt::join(kExecKinds, ", ")));
}

// Reports at most one error, because each test relies on the one before: the callable can be
// looked up only in a mapping, and the conflict with the exec kind matters only for an otherwise
// valid io block.
void ValidateIO(const CardRecord& card, CardValidationErrors& out) {
  const DataValue* io = DataAt(card, "io");
  if (io == nullptr) return;
  if (io->kind != DataValue::Kind::kMap) {
    Add(out, "task_io_invalid", "data.io", "data.io must be a mapping of {callable, description?}");
    return;
  }
  // A callable that is not a string reads as "" and is reported as missing too.
  if (TrimSpace(StringOf(MapAt(io, "callable"))).empty()) {
    Add(out, "task_io_callable_missing", "data.io.callable",
        "data.io.callable is required and must be the callable's dotted ID");
    return;
  }
  if (const DataValue* d = MapAt(io, "description"); d != nullptr && d->kind != DataValue::Kind::kString) {
    Add(out, "task_io_description_invalid", "data.io.description", "data.io.description must be a string");
    return;
  }
  // These kinds run without a worker and so have no turn end at which the io callable could be
  // forced.
  if (std::string kind = ExecKindAsWritten(card); Contains(kDeterministicExecKinds, kind)) {
    Add(out, "task_io_exec_conflict", "data.io",
        fmt::format("data.io (turn-end forced toolcall) cannot be combined with the deterministic exec kind {}; "
                    "leave data.exec empty (worker_task) instead",
                    Quote(kind)));
  }
}

void ValidateCategory(const CardRecord& card, CardValidationErrors& out) {
  std::string category = CardDataString(&card, "category");
  // The match is case-sensitive, so "Code" is unknown. An absent or blank category is allowed.
  if (category.empty() || Contains(kTaskCategories, category)) return;
  Add(out, "task_category_unknown", "data.category",
      fmt::format("category {} is not one of the known categories (code, explore, execute, research, review)",
                  Quote(category)));
}

void ValidateTemplateRole(const CardRecord& card, CardValidationErrors& out) {
  // The flag is read loosely, so the text "true" marks a template just as the boolean does.
  if (CardDataBool(&card, "template") && !CardDataString(&card, "instance_of").empty()) {
    Add(out, "task_template_instance_conflict", "data.template",
        "a card cannot be both a template (data.template) and an instance (data.instance_of)");
  }
}

// Prompt, skill, callable, capability-module and crawl cards -------------------

// Splits a reference list written as text: one pair of outer brackets
// dropped, then split at ","; a single piece is split at runs of blanks
// instead.
std::vector<std::string> ParseReferenceList(std::string_view v) {
  // Trimmed before the bracket test, which looks at the very first and last characters.
  v = TrimSpace(v);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  std::vector<std::string_view> pieces = zarvo::base::Split(v, ',');
  std::vector<std::string> out;
  // Pieces are passed on as they are, blank ones included, because ValidateReferences reports
  // those: "a, ,b" keeps its blank middle piece.
  if (pieces.size() != 1) {
    for (std::string_view p : pieces) out.emplace_back(p);
    return out;
  }
  // Without a comma, blanks separate the entries, so "a b" gives two references. Runs of blanks
  // add no empty entries, and "[]" gives an empty list.
  std::size_t i = 0;
  const std::string_view one = pieces.front();
  while (i < one.size()) {
    while (i < one.size() && std::isspace(static_cast<unsigned char>(one[i]))) ++i;
    std::size_t start = i;
    while (i < one.size() && !std::isspace(static_cast<unsigned char>(one[i]))) ++i;
    if (i > start) out.emplace_back(one.substr(start, i - start));
  }
  return out;
}

// The data block wins and the raw front matter is the fallback. The fallback also applies when the
// data value is not a string, so a top-level line holding a bracketed list arrives as its text,
// brackets included.
std::string DataOrFrontmatter(const CardRecord& card, std::string_view key) {
  std::string v = CardDataString(&card, key);
  if (v.empty()) v = FrontmatterValue(card.Raw, key);
  return v;
}

// An absent reference list is fine; only a blank entry within a list is an error, and each blank
// entry is reported. The code is put together from the card type and the key, so renaming a type
// constant would change the codes that callers see.
void ValidateReferences(const CardRecord& card, std::string_view type, CardValidationErrors& out) {
  for (std::string_view key : {"requires", "tools", "callable"}) {
    std::string v = DataOrFrontmatter(card, key);
    if (v.empty()) continue;
    for (const std::string& piece : ParseReferenceList(v)) {
      if (!TrimSpace(piece).empty()) continue;
      Add(out, fmt::format("{}_{}_empty", type, key), fmt::format("data.{}", key),
          fmt::format("{}: {} reference must not be empty", type, key));
    }
  }
}

CardValidationErrors ValidatePromptCard(const CardRecord& card) {
  CardValidationErrors out;
  static constexpr std::array<std::string_view, 5> kPlacements = {"role", "policy", "prompt", "system", "context"};
  std::string p = CardDataString(&card, "placement");
  // Case is ignored for the match, while the message quotes the placement as the card has it.
  if (!p.empty() && !Contains(kPlacements, ToLowerAscii(p))) {
    Add(out, "prompt_placement_invalid", "data.placement",
        fmt::format("prompt placement {} is not recognized", Quote(p)));
  }
  return out;
}

CardValidationErrors ValidateSkillCard(const CardRecord& card) {
  CardValidationErrors out;
  ValidateReferences(card, cards::kCardTypeSkill, out);
  return out;
}

CardValidationErrors ValidateCallableCard(const CardRecord& card) {
  CardValidationErrors out;
  // A top-level front matter line is enough here, because the lookup falls back to it when the
  // data block has no usable value.
  if (TrimSpace(DataOrFrontmatter(card, "callable")).empty()) {
    Add(out, "callable_id_missing", "data.callable", "callable: callable id is required");
  }
  return out;
}

CardValidationErrors ValidateCapabilityModuleCard(const CardRecord& card) {
  CardValidationErrors out;
  // The source is looked up in the data alone, without the front matter fallback used for the
  // references below.
  if (CardDataString(&card, "source").empty()) {
    Add(out, "capability_module_source_missing", "data.source", "capability_module: source is required");
  }
  ValidateReferences(card, cards::kCardTypeCapabilityModule, out);
  return out;
}

// A whole signed decimal integer in a string; nullopt for anything else.
std::optional<std::int64_t> CrawlDataInt(const CardRecord& card, std::string_view key) {
  // Unlike CardDataInt this keeps a real 0 apart from an unreadable value, which matters because 0
  // is an error for max_pages and fine for max_depth.
  const DataValue* v = DataAt(card, key);
  if (v == nullptr || v->kind != DataValue::Kind::kString) return std::nullopt;
  std::string_view s = TrimSpace(v->text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused, so "+-5" does not pass as a number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // Read without its sign into 64 unsigned bits, because the magnitude of the smallest signed
  // value, 2^63, does not fit a signed integer.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // Negative numbers reach one further than positive ones: 2^63 is accepted with a minus sign and
  // refused without.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negation is done in unsigned arithmetic, where wrapping is well defined: for "-5", 0 - 5 wraps
  // to 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// No value means that the schema is absent or not a string; "" means that it is blank. Both count
// as missing in ValidateCrawlRequired, and ValidateCrawlTypes skips both, so the same gap is not
// reported twice.
std::optional<std::string> CrawlExtractSchema(const CardRecord& card) {
  const DataValue* schema = MapAt(DataAt(card, "extract"), "schema");
  if (schema == nullptr || schema->kind != DataValue::Kind::kString) return std::nullopt;
  return std::string(TrimSpace(schema->text));
}

// Depth, pages and mode are tested for presence alone; their values are left to
// ValidateCrawlTypes.
void ValidateCrawlRequired(const CardRecord& card, CardValidationErrors& out) {
  if (CardDataStrings(&card, "seeds").empty()) {
    // Separates a seeds key that yields no entries, such as "[]", from one that is not there at
    // all.
    if (DataAt(card, "seeds") != nullptr) {
      Add(out, "crawl_seeds_empty", "data.seeds", "crawl: seeds must contain at least one URL");
    } else {
      Add(out, "crawl_seeds_missing", "data.seeds", "crawl: seeds is required");
    }
  }
  if (DataAt(card, "max_depth") == nullptr) {
    Add(out, "crawl_max_depth_missing", "data.max_depth", "crawl: max_depth is required");
  }
  if (DataAt(card, "max_pages") == nullptr) {
    Add(out, "crawl_max_pages_missing", "data.max_pages", "crawl: max_pages is required");
  }
  if (DataAt(card, "mode") == nullptr) Add(out, "crawl_mode_missing", "data.mode", "crawl: mode is required");
  if (std::optional<std::string> schema = CrawlExtractSchema(card); !schema || schema->empty()) {
    Add(out, "crawl_extract_schema_missing", "data.extract.schema", "crawl: extract.schema is required");
  }
}

void ValidateCrawlTypes(const CardRecord& card, CardValidationErrors& out) {
  if (!card.Data) return;
  if (auto depth = CrawlDataInt(card, "max_depth"); depth && *depth < 0) {
    Add(out, "crawl_max_depth_invalid", "data.max_depth", "crawl: max_depth must be >= 0");
  }
  if (auto pages = CrawlDataInt(card, "max_pages"); pages && *pages <= 0) {
    Add(out, "crawl_max_pages_invalid", "data.max_pages", "crawl: max_pages must be > 0");
  }
  // A blank mode gets no error here; a mode that is given must match one of the two names exactly,
  // case included.
  if (std::string mode = CardDataString(&card, "mode");
      !mode.empty() && mode != "hidden_window" && mode != "performance") {
    Add(out, "crawl_mode_invalid", "data.mode",
        fmt::format("crawl: mode {} is not recognized (hidden_window, performance)", Quote(mode)));
  }
  if (std::optional<std::string> schema = CrawlExtractSchema(card);
      schema && !schema->empty() && !KnownStructName(*schema)) {
    Add(out, "crawl_extract_schema_unknown", "data.extract.schema",
        fmt::format("crawl: extract.schema {} is not a known codegen struct", Quote(*schema)));
  }
  // The rate limit is optional, so only a value that is present has to be a positive duration.
  if (std::string rate = CardDataString(&card, "rate_limit"); !rate.empty() && !IsPositiveDuration(rate)) {
    Add(out, "crawl_rate_limit_invalid", "data.rate_limit",
        "crawl: rate_limit must be a positive duration (e.g. 1s, 500ms)");
  }
}

// The forbidden keys are looked for in two places, the data block and the top level of the front
// matter. A key present in both gives two errors, told apart by their fields: "data.workflow" and
// "workflow".
void ValidateCrawlOrchestration(const CardRecord& card, CardValidationErrors& out) {
  static constexpr std::array<std::string_view, 3> kForbidden = {"workflow", "step", "depends_on"};
  for (std::string_view key : kForbidden) {
    if (DataAt(card, key) != nullptr) {
      Add(out, "crawl_orchestration_field_forbidden", fmt::format("data.{}", key),
          fmt::format("crawl card must not contain orchestration field {}", Quote(key)));
    }
  }
  std::optional<cards::FrontmatterBlock> block = cards::FindFrontmatter(card.Raw);
  if (!block) return;
  for (std::string_view line : block->lines) {
    // An indented line belongs to the value of a key above it, so a nested "step:" is not taken
    // for a top-level field. This test has to come before the trim, which removes the indentation.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    line = TrimSpace(line);
    if (line.empty() || line == "---" || line.front() == '#') continue;
    // The first colon ends the key, so colons inside the value do no harm; a line without one
    // names no key.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    if (Contains(kForbidden, key)) {
      Add(out, "crawl_orchestration_field_forbidden", key,
          fmt::format("crawl card must not contain orchestration field {}", Quote(key)));
    }
  }
}

// All three groups run whatever the others find. Missing fields come first, and therefore supply
// the message when a caller shows just the first error.
CardValidationErrors ValidateCrawlCard(const CardRecord& card) {
  CardValidationErrors out;
  ValidateCrawlRequired(card, out);
  ValidateCrawlTypes(card, out);
  ValidateCrawlOrchestration(card, out);
  return out;
}

using CardTypeValidator = std::function<CardValidationErrors(const CardRecord&)>;

// Stands in the table for types that have no checks of their own. The outcome equals that of a
// type without an entry, but the table shows that the type is known.
CardValidationErrors FindsNothing(const CardRecord&) { return {}; }

// Keyed by normalised type. Types whose own checks are not built yet run
// only the common checks.
const std::map<std::string, CardTypeValidator, std::less<>>& Validators() {
  using Table = std::map<std::string, CardTypeValidator, std::less<>>;
  // Filled by a lambda that runs on the first call alone; the language makes that first
  // initialisation thread-safe, and the table is not changed afterwards.
  static zarvo::base::NoDestructor<Table> table([] {
    Table t;
    t.emplace(cards::kCardTypeTask, ValidateTaskCard);
    // Wrapped because the scheduler check also needs a clock, while the table holds functions of
    // the card alone.
    t.emplace(cards::kCardTypeScheduler,
              [](const CardRecord& card) { return ValidateSchedulerCard(card, wendrel::concurrency::RealClock()); });
    t.emplace(cards::kCardTypePrompt, ValidatePromptCard);
    t.emplace(cards::kCardTypeSkill, ValidateSkillCard);
    t.emplace(cards::kCardTypeCallable, ValidateCallableCard);
    t.emplace(cards::kCardTypeCapabilityModule, ValidateCapabilityModuleCard);
    t.emplace(cards::kCardTypeCrawl, ValidateCrawlCard);
    t.emplace(cards::kCardTypeConcept, FindsNothing);
    for (std::string_view wiki :
         {cards::kCardTypeWiki, cards::kCardTypeAgent, cards::kCardTypeWorkflow, cards::kCardTypeBundle}) {
      t.emplace(wiki, FindsNothing);
    }
    return t;
  }());
  return *table;
}

bool IsReservedTag(std::string_view tag) {
  // Matched exactly and case-sensitively: the bare word or a tag that begins with the builtin id
  // prefix.
  return tag == "builtin" || (tag.size() >= 10 && tag.starts_with(cards::kBuiltinIDPrefix));
}

}  // namespace

// A line reader, not a YAML parser: it takes the first top-level line with this key and returns
// the rest of that line as text. A missing block, a missing key and an empty value all give "".
std::string FrontmatterValue(std::string_view text, std::string_view key) {
  std::optional<cards::FrontmatterBlock> block = cards::FindFrontmatter(text);
  if (!block) return {};
  for (std::string_view line : block->lines) {
    // Skips nested keys, so "callable:" inside a data block is not mistaken for a top-level one.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    std::size_t colon = line.find(':');
    // Only the first colon splits the line: "callable: a:b" has the value "a:b".
    if (colon == std::string_view::npos || TrimSpace(line.substr(0, colon)) != key) continue;
    std::string_view v = TrimSpace(line.substr(colon + 1));
    // Quotes go only as a matching pair. The length test keeps a lone quote character from serving
    // as both the opening and the closing one. Escapes inside the quotes are left as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }
  return {};
}

std::string CutForMessage(std::string_view value) {
  // A value of exactly 512 bytes is still returned whole and without the mark.
  if (value.size() <= kMessageValueLimit) return std::string(value);
  std::string out(value.substr(0, kMessageValueLimit));
  out += kTruncatedMark;
  return out;
}

bool HasFrontmatter(std::string_view text) {
  // The search starts at index 3, behind the opening marker, so that marker cannot count as the
  // closing one: the text "---" alone has no front matter.
  return text.size() > 2 && text.starts_with("---") && text.find("---", 3) != std::string_view::npos;
}

bool IsSystemCardID(std::string_view id) {
  // A colon anywhere in the id is enough, so "wiki:home" counts as a system card.
  // ValidateCardStructured spares such cards the tag and parent rules.
  return (id.size() >= 10 && id.starts_with(cards::kBuiltinIDPrefix)) || id.find(':') != std::string_view::npos;
}

// Collects the errors of all checks instead of stopping at the first. The order of the calls still
// matters, because ValidateCard shows only the first error: the card's own fields come before the
// contract, the execution settings and the remaining data keys.
CardValidationErrors ValidateTaskCard(const CardRecord& card) {
  CardValidationErrors out;
  // A blank status passes, as do a blank due date and a blank priority below. The comparison uses
  // the trimmed, lowered text, but the message quotes the status as the record holds it.
  if (std::string s = ToLowerAscii(TrimSpace(card.Status)); !s.empty() && !cards::IsCanonicalTaskStatus(s)) {
    Add(out, "task_status_invalid", "status", fmt::format("task status {} is not recognized", Quote(card.Status)));
  }
  if (std::string_view due = TrimSpace(card.Due); !due.empty() && !IsRFC3339(due)) {
    Add(out, "task_due_invalid", "due", "task due date must be ISO8601/RFC3339");
  }
  if (std::string p = ToLowerAscii(TrimSpace(card.Priority)); !p.empty() && !Contains(kPriorities, p)) {
    Add(out, "task_priority_invalid", "priority",
        fmt::format("task priority {} is not recognized", Quote(card.Priority)));
  }
  CardValidationErrors contract = ValidateCardContract(card);
  // Moves the errors over rather than copying their strings; the source list is not used again.
  out.insert(out.end(), std::make_move_iterator(contract.begin()), std::make_move_iterator(contract.end()));
  ValidateExecKind(card, out);
  // Gives nothing unless the exec kind is "script", so it needs no test here. An unknown kind has
  // already been reported by the call before it.
  CardValidationErrors script = ValidateCardScript(card);
  out.insert(out.end(), std::make_move_iterator(script.begin()), std::make_move_iterator(script.end()));
  ValidateIO(card, out);
  ValidateCategory(card, out);
  ValidateTemplateRole(card, out);
  return out;
}

CardValidationErrors ValidateCardStructured(std::string_view id, std::string_view text) {
  CardValidationErrors out;
  // Ends the check with this one error, since the checks below would judge a card decoded from
  // text without usable front matter and add misleading errors.
  if (!HasFrontmatter(text)) {
    Add(out, "missing_frontmatter", kWholeCardField, "card frontmatter is missing or malformed");
    return out;
  }
  // The checks see the repaired copy, so a status or priority that the repair folds onto a known
  // word is not reported. The text itself is not rewritten here.
  const CardRecord card = RepairCardRecord(cards::DecodeCard(id, text));
  const std::string type = cards::NormalizeCardType(card.Type);
  // An unknown type does not end the check: it normally has no entry in the table, so the common
  // tag and parent rules below still run. The message quotes the type as written, not its
  // normalised form.
  if (!Contains(cards::kCardTypes, type)) {
    Add(out, "invalid_type", "type", fmt::format("invalid type {}", Quote(card.Type)));
  }
  const auto& validators = Validators();
  if (auto it = validators.find(type); it != validators.end()) {
    CardValidationErrors typed = it->second(card);
    out.insert(out.end(), std::make_move_iterator(typed.begin()), std::make_move_iterator(typed.end()));
  }
  // System cards may carry builtin tags and need not list their parent among their tags.
  if (!IsSystemCardID(id)) {
    for (const std::string& tag : card.Tags) {
      if (IsReservedTag(tag)) {
        Add(out, "forbidden_tag", "tags", fmt::format("forbidden tag {} (builtin tags are reserved)", Quote(tag)));
      }
    }
    // A card that names itself as parent is exempt. The tag must equal the parent exactly: with
    // the parent "Map" and the single tag "map" the error is reported, whereas HasCardTag would
    // ignore the case.
    if (!card.Parent.empty() && card.Parent != id &&
        std::find(card.Tags.begin(), card.Tags.end(), card.Parent) == card.Tags.end()) {
      Add(out, "parent_not_in_tags", "parent",
          fmt::format("parent {} must be one of the card's tags", Quote(card.Parent)));
    }
  }
  return out;
}

// Reduces the list to its first message, so the order in which ValidateCardStructured runs its
// checks decides what the user reads. Later errors are dropped; ValidateCardCall returns them all.
zarvo::base::Result<void> ValidateCard(std::string_view id, std::string_view text) {
  CardValidationErrors errors = ValidateCardStructured(id, text);
  if (errors.empty()) return {};
  return zarvo::base::Fail(fmt::format("card {}: {}", Quote(id), errors.front().Message));
}

zarvo::base::Result<void> ValidateCardNamingField(std::string_view id, std::string_view text) {
  CardValidationErrors errors = ValidateCardStructured(id, text);
  if (errors.empty()) return {};
  const CardValidationError& first = errors.front();
  // An error about the whole card carries "-" in place of a field name, and printing that as a
  // field would tell the reader nothing.
  if (first.Field.empty() || first.Field == kWholeCardField) {
    return zarvo::base::Fail(fmt::format("card {}: {}", Quote(id), first.Message));
  }
  return zarvo::base::Fail(fmt::format("card {}: {} (field {})", Quote(id), first.Message, Quote(first.Field)));
}

// Invalid cards are a normal answer here, not a failure: the response carries the complete list in
// the order the checks ran.
domain::WikiValidateCardResp ValidateCardCall(const domain::WikiValidateCardReq& req) {
  domain::WikiValidateCardResp resp;
  // The loop owns the returned list for its whole run, so the strings can be moved out of it
  // instead of copied.
  for (CardValidationError& e : ValidateCardStructured(req.ID, req.Raw)) {
    resp.Errors.push_back({std::move(e.Code), std::move(e.Field), std::move(e.Message)});
  }
  // Derived from the finished list, so it has to follow the loop; the flag and the list cannot
  // disagree.
  resp.Valid = resp.Errors.empty();
  return resp;
}

}  // namespace quillnest::project
