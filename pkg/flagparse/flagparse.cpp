// The command-line splitter and the tag-driven flag parser.
#include "pkg/flagparse/flagparse.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::flagparse {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The number parsers' own error texts, as the model knows them from other
// tools.
zb::Error NumError(std::string_view func, std::string_view text, std::string_view reason) {
  // Parsing "300" for an 8-bit field reads: strconv.ParseInt: parsing "300": value out of range.
  return zb::Errorf("strconv.{}: parsing {}: {}", func, zb::Quote(text), reason);
}

// The bit width of an integer kind; the word-size kinds count as 64.
int IntBits(zs::Kind k) {
  switch (k) {
    case zs::Kind::kInt8:
    case zs::Kind::kUint8: return 8;
    case zs::Kind::kInt16:
    case zs::Kind::kUint16: return 16;
    case zs::Kind::kInt32:
    case zs::Kind::kUint32: return 32;
    default: return 64;
  }
}

// Decimal digits only, no sign, into 64 bits.
zb::Result<std::uint64_t> ParseDigits(std::string_view digits, std::string_view func, std::string_view text) {
  // The digits are checked apart from `text`, which is the word as given, sign included, and
  // appears only in the error.
  if (digits.empty()) return zb::Fail(NumError(func, text, kSyntax));
  // Checking every character before converting makes a bad character win over the size: twenty
  // nines followed by "x" is a syntax error, not a range error.
  for (char c : digits) {
    if (c < '0' || c > '9') return zb::Fail(NumError(func, text, kSyntax));
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return zb::Fail(NumError(func, text, kRange));
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return zb::Fail(NumError(func, text, kSyntax));
  return v;
}

// A signed decimal that must fit `bits` bits: a value outside the field's
// range is refused rather than cut to its low-order bits.
zb::Result<std::int64_t> ParseSigned(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = ParseDigits(digits, "ParseInt", text);
  if (!magnitude) return zb::Fail(magnitude.error());
  // The negative side reaches one further than the positive. For 8 bits the cutoff is 128, so
  // "127" and "-128" pass while "128" and "-129" are refused. For 64 bits it is 2^63, which still
  // fits the unsigned magnitude.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!negative && *magnitude >= cutoff) || (negative && *magnitude > cutoff)) {
    return zb::Fail(NumError("ParseInt", text, kRange));
  }
  // Two's complement of the magnitude; exact for every value in range.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1) : static_cast<std::int64_t>(*magnitude);
}

// No sign is accepted, so "+5" is a syntax error here although ParseSigned takes it.
zb::Result<std::uint64_t> ParseUnsigned(std::string_view text, int bits) {
  auto v = ParseDigits(text, "ParseUint", text);
  if (!v) return v;
  // The width test must come first, since shifting a 64-bit one by 64 is undefined; ParseDigits
  // has already refused anything above 64 bits.
  if (bits < 64 && *v >= (std::uint64_t{1} << bits)) return zb::Fail(NumError("ParseUint", text, kRange));
  return v;
}

zb::Result<double> ParseFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The sign is taken off by hand because from_chars does not accept "+". A second sign has to be
  // refused here, or "+-1" would pass as -1.
  if (body.empty() || body.front() == '+' || body.front() == '-') {
    return zb::Fail(NumError("ParseFloat", text, kSyntax));
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Leftover characters are tested before the range, so "1e999x" is a syntax error while "1e999"
  // goes on to the range check.
  if (ptr != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return zb::Fail(NumError("ParseFloat", text, kSyntax));
  }
  if (ec == std::errc::result_out_of_range) {
    // Only an overflow is out of range; a value too small to hold becomes
    // zero or a subnormal, as strtod reads it.
    const std::string copy(body);
    // from_chars leaves `v` unchanged when out of range, so the text is read again; strtod needs
    // the terminated copy. "1e999" becomes infinite and is refused, "1e-400" becomes 0 and is
    // accepted.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return zb::Fail(NumError("ParseFloat", text, kRange));
  }
  return negative ? -v : v;
}

// Strips every leading and trailing quote of either kind without asking that they pair up; quotes
// inside stay, and a text of quotes only becomes empty.
std::string_view TrimQuotes(std::string_view s) {
  const std::size_t first = s.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of("\"'");
  return s.substr(first, last - first + 1);
}

// T must be exactly the C++ type of the field behind `p`. Nothing checks this, and a wider T would
// write over whatever follows the field.
template <class T>
void Store(void* p, T v) {
  *static_cast<T*>(p) = v;
}

// The names and positions one Parse call looks up. The pointers lead into the field list of the
// record type, which must outlive the tables.
struct Tables {
  std::map<std::string, const zs::NativeField*, std::less<>> shorts;
  std::map<std::string, const zs::NativeField*, std::less<>> longs;
  std::vector<const zs::NativeField*> positional;
};

// Empty names are dropped and blanks trimmed, so "v, verbose,," gives "v" and "verbose".
std::vector<std::string> TagNames(std::string_view tag) {
  std::vector<std::string> names;
  while (true) {
    const std::size_t comma = tag.find(',');
    std::string_view name = zb::TrimSpace(tag.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    tag.remove_prefix(comma + 1);
  }
  return names;
}

// Sorts the fields by their "flag" tag. With "v,verbose,loud", "v" goes to the short names,
// "verbose" is the primary long name and "loud" waits in further_longs. Tagged fields that are not
// exported are entered too, so using one fails in SetField or SetTrue instead of passing as an
// unknown flag.
Tables BuildTables(const zs::NativeType* type) {
  Tables t;
  std::vector<std::pair<std::string, const zs::NativeField*>> further_longs;
  for (const zs::NativeField& f : type->Fields()) {
    const std::string tag = f.Tag("flag").value_or("");
    // A missing tag and an empty one mean the same: the field takes a positional word, in field
    // order, if it is exported.
    if (tag.empty()) {
      if (f.exported) t.positional.push_back(&f);
      continue;
    }
    // A "-" tag keeps the field off the command line altogether, as flag and as positional.
    if (tag == "-") continue;
    bool primary = true;
    for (std::string& name : TagNames(tag)) {
      if (name.size() == 1) {
        // When two fields claim the same letter, the later field gets it.
        t.shorts[name] = &f;
      } else if (primary) {
        t.longs[name] = &f;
        primary = false;
      } else {
        further_longs.emplace_back(std::move(name), &f);
      }
    }
  }
  // Further names come after every primary one, so a primary name claimed
  // again as an alias elsewhere goes to the alias.
  for (auto& [name, f] : further_longs) t.longs[name] = f;
  return t;
}

const zs::NativeField* FindIn(const std::map<std::string, const zs::NativeField*, std::less<>>& table,
                              std::string_view name) {
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

bool IsBool(const zs::NativeField* f) { return f->type->kind == zs::Kind::kBool; }

zb::Status SetTrue(const zs::NativeField* f, void* record) {
  if (!f->exported) return zb::Fail(std::string(kErrNotSettable));
  Store(f->In(record), true);
  return {};
}

zb::Error Wrap(const zb::Error& cause, std::string_view prefix) {
  return zb::Error::Wrap(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

}  // namespace

// Splits a line into words with one state per kind of quoting. Quotes do not end a word, so a'b
// c'd is the single word "ab cd", and outside quotes a backslash is an ordinary character.
zb::Result<std::vector<std::string>> SplitArgs(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  enum { kPlain, kSingle, kDouble } mode = kPlain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (mode) {
      case kPlain:
        if (IsBlank(c)) {
          if (!current.empty()) words.push_back(std::move(current));
          // A moved-from string has unspecified content, so it must be cleared before the next
          // word starts.
          current.clear();
        } else if (c == '\'') {
          mode = kSingle;
        } else if (c == '"') {
          mode = kDouble;
        } else {
          current.push_back(c);
        }
        break;
      case kSingle:
        if (c == '\'') {
          mode = kPlain;
        } else {
          // Nothing is special between single quotes except the closing quote; a backslash is
          // kept.
          current.push_back(c);
        }
        break;
      case kDouble:
        if (c == '"') {
          mode = kPlain;
        } else if (c == '\\' && i + 1 < line.size() &&
                   std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
          // Stepping over the escaped character here keeps an escaped quote from closing the
          // string. A backslash before any character outside the set is kept along with that
          // character.
          current.push_back(line[++i]);
        } else {
          current.push_back(c);
        }
        break;
    }
  }
  if (mode != kPlain) return zb::Fail(std::string(kErrUnbalancedQuotes));
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Converts the text by the kind of the field and writes it into the record. A text that cannot be
// converted leaves the field as it was.
zb::Status SetField(const zs::NativeField& field, void* record, std::string_view text) {
  if (!field.exported) return zb::Fail(std::string(kErrNotSettable));
  void* p = field.In(record);
  const zs::Kind kind = field.type->kind;
  if (kind == zs::Kind::kBool) {
    const std::string lower = zb::ToLowerAscii(text);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
      Store(p, true);
    } else if (lower.empty() || lower == "0" || lower == "false" || lower == "no" || lower == "off") {
      Store(p, false);
    } else {
      return zb::Fail(zb::Errorf("cannot parse {} as bool", zb::Quote(text)));
    }
    return {};
  }
  if (zs::IsSignedInt(kind)) {
    auto v = ParseSigned(text, IntBits(kind));
    if (!v) return zb::Fail(zb::Wrapf(v.error(), "cannot parse {} as int: {}", zb::Quote(text), v.error().Text()));
    // ParseSigned has already checked the range, so the casts lose nothing. Each case must store
    // at the field's own width.
    switch (kind) {
      case zs::Kind::kInt8: Store(p, static_cast<std::int8_t>(*v)); break;
      case zs::Kind::kInt16: Store(p, static_cast<std::int16_t>(*v)); break;
      case zs::Kind::kInt32: Store(p, static_cast<std::int32_t>(*v)); break;
      default: Store(p, *v); break;  // kInt and kInt64 hold 64 bits
    }
    return {};
  }
  if (zs::IsUnsignedInt(kind)) {
    auto v = ParseUnsigned(text, IntBits(kind));
    if (!v) return zb::Fail(zb::Wrapf(v.error(), "cannot parse {} as uint: {}", zb::Quote(text), v.error().Text()));
    switch (kind) {
      case zs::Kind::kUint8: Store(p, static_cast<std::uint8_t>(*v)); break;
      case zs::Kind::kUint16: Store(p, static_cast<std::uint16_t>(*v)); break;
      case zs::Kind::kUint32: Store(p, static_cast<std::uint32_t>(*v)); break;
      default: Store(p, *v); break;  // kUint and kUint64 hold 64 bits
    }
    return {};
  }
  if (zs::IsFloat(kind)) {
    auto v = ParseFloat(text);
    if (!v) return zb::Fail(zb::Wrapf(v.error(), "cannot parse {} as float: {}", zb::Quote(text), v.error().Text()));
    if (kind == zs::Kind::kFloat32) {
      Store(p, static_cast<float>(*v));
    } else {
      Store(p, *v);
    }
    return {};
  }
  if (kind == zs::Kind::kString) {
    *static_cast<std::string*>(p) = std::string(TrimQuotes(text));
    return {};
  }
  if (kind == zs::Kind::kList && field.type->elem != nullptr && field.type->elem->kind == zs::Kind::kString) {
    *static_cast<std::string*>(field.type->list.append(p)) = std::string(text);
    return {};
  }
  return zb::Fail(zb::Errorf("unsupported field type: {}", field.type->written_name));
}

// Walks the words once, left to right, writing into `target` as it goes. Unknown flags and flags
// after a positional word only add warnings; a bad or missing value ends the parse, and the fields
// set before it keep their new values.
zb::Result<ParseResult> Parse(const zs::NativeType* type, void* target, const std::vector<std::string>& words) {
  if (type == nullptr || target == nullptr || type->kind != zs::Kind::kRecord) {
    const std::string shown = type == nullptr ? std::string("<nil>") : "*" + type->written_name;
    return zb::Fail(zb::Errorf("target must be a pointer to a struct, got {}", shown));
  }
  const Tables tables = BuildTables(type);
  ParseResult result;
  std::size_t next_positional = 0;
  bool options_ended = false;
  bool positional_seen = false;

  auto positional = [&](const std::string& word) -> zb::Status {
    if (next_positional >= tables.positional.size()) return {};  // surplus words are dropped
    const std::size_t number = next_positional + 1;
    if (auto st = SetField(*tables.positional[next_positional], target, word); !st) {
      return zb::Fail(Wrap(st.error(), fmt::format("positional arg {}", number)));
    }
    // Moves on after every stored word, so a list field in positional place takes one word, not
    // all the rest.
    ++next_positional;
    return {};
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested before anything else, so after the first "--" even a second "--" or a word like "-x"
    // is positional.
    if (options_ended) {
      if (auto st = positional(word); !st) return zb::Fail(st.error());
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word.starts_with("--")) {
      const std::string_view body = std::string_view(word).substr(2);
      // Only the first "=" splits, so "--define=a=b" gives the value "a=b".
      const std::size_t eq = body.find('=');
      const std::string name(body.substr(0, eq));
      const std::string shown = "--" + name;
      const zs::NativeField* f = FindIn(tables.longs, name);
      if (f == nullptr) {
        result.Warnings.push_back(fmt::format("unknown flag {}", shown));
        // Whether an unknown flag takes a value cannot be known, so in "--nope 5" the "5" is
        // handled as a word of its own.
        continue;
      }
      if (positional_seen) result.Warnings.push_back(fmt::format("flag {} after positional argument", shown));
      zb::Status st;
      if (eq != std::string_view::npos) {
        st = SetField(*f, target, body.substr(eq + 1));
      } else if (IsBool(f)) {
        // A bare bool flag never takes the next word: "--verbose false" sets true and leaves
        // "false" as a positional word. Switching it off needs "--verbose=false".
        st = SetTrue(f, target);
      } else {
        if (i + 1 >= words.size()) return zb::Fail(zb::Errorf("flag {} requires a value", shown));
        // The next word is the value whatever it looks like, even with a leading "-", and the
        // increment keeps the loop from reading it again.
        st = SetField(*f, target, words[++i]);
      }
      if (!st) return zb::Fail(Wrap(st.error(), fmt::format("flag {}", shown)));
      continue;
    }
    // A lone "-" is positional. "-5" is read as a letter cluster, so a negative positional number
    // has to come after "--".
    if (word.size() > 1 && word.front() == '-') {
      // With a bool "v" and an integer "n", "-vn5" sets v to true and n to 5: bool letters pass on
      // to the next letter, and the first other known letter takes the rest of the word.
      for (std::size_t j = 1; j < word.size(); ++j) {
        const std::string letter(1, word[j]);
        const std::string shown = "-" + letter;
        const zs::NativeField* f = FindIn(tables.shorts, letter);
        if (f == nullptr) {
          result.Warnings.push_back(fmt::format("unknown flag {}", shown));
          continue;
        }
        if (positional_seen) result.Warnings.push_back(fmt::format("flag {} after positional argument", shown));
        if (IsBool(f)) {
          if (auto st = SetTrue(f, target); !st) return zb::Fail(Wrap(st.error(), fmt::format("flag {}", shown)));
          continue;
        }
        zb::Status st;
        if (j + 1 < word.size()) {
          st = SetField(*f, target, std::string_view(word).substr(j + 1));
        } else {
          if (i + 1 >= words.size()) return zb::Fail(zb::Errorf("flag {} requires a value", shown));
          st = SetField(*f, target, words[++i]);
        }
        if (!st) return zb::Fail(Wrap(st.error(), fmt::format("flag {}", shown)));
        break;  // the rest of the cluster was the value
      }
      continue;
    }
    // Set for surplus words too, so a flag after a dropped word still gets the warning.
    positional_seen = true;
    if (auto st = positional(word); !st) return zb::Fail(st.error());
  }
  return result;
}

zb::Result<ParseResult> ParseCommand(const zs::NativeType* type, void* target, std::string_view line) {
  auto words = SplitArgs(line);
  if (!words) return zb::Fail(words.error());
  // The first word is the command's own name. An empty line has none, and erasing from an empty
  // vector is undefined.
  if (!words->empty()) words->erase(words->begin());
  return Parse(type, target, *words);
}

}  // namespace quillnest::flagparse
