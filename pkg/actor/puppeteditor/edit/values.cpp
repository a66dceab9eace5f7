/*
 * Turns text into flags, integers and floats, and floats back into text, with errors worded like
 * those of Go's strconv package. Both integer widths go through one template that checks the
 * digits by hand before converting, and both float widths share one formatter that rearranges the
 * output of to_chars. Nothing here keeps state, so the functions can be called in any order and
 * from any thread.
 */
#include "pkg/actor/puppeteditor/edit/values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "zarvo/base/text.h"

namespace quillnest::puppeteditor::edit {

namespace zb = zarvo::base;

namespace {

zb::Error Syntax(std::string_view fn, std::string_view s) {
  return zb::Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, zb::Quote(s)));
}

zb::Error Range(std::string_view fn, std::string_view s) {
  return zb::Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, zb::Quote(s)));
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Checks the form first and converts second, which keeps the two errors apart: "12a" is a syntax
// error, while "3000000000" as 32 bits is out of range. A leading plus is dropped because
// from_chars does not accept one.
template <class T>
zb::Result<T> ParseInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign leaves no digits and fails here, and so does a second sign, as in "+-5".
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return std::unexpected(Syntax("ParseInt", s));
  // Parse the magnitude with its sign put back, so the most negative value
  // stays in range.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  // For 32 bits, "-2147483648" fits only with its sign, as 2147483648 alone is one above the
  // maximum. The text is known to be digits by now, so a failure here means overflow.
  T value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::unexpected(Range("ParseInt", s));
  return value;
}

// Go's %g with the shortest precision: the digits and exponent of the
// shortest round-trip form, laid out plain or with an exponent.
template <class F>
std::string FormatShortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Negative zero also compares equal to zero, so the sign bit has to decide between the two
  // texts.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back in type F. The longest
  // double form takes 24 characters, so the buffer cannot run out.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string sci(buf, end);  // [-]d[.ddd]e[+-]xx
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  // For 1500000 the digits are "15" and the exponent is 6, which gives "1.5e+06". The exponent is
  // padded to two digits but may have three.
  if (exp < -4 || exp >= 6) {
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1) mant += "." + digits.substr(1);
    const int a = exp < 0 ? -exp : exp;
    return fmt::format("{}{}e{}{:02d}", sign, mant, exp < 0 ? '-' : '+', a);
  }
  // For 0.0025 the digits are "25" and the exponent is -3, so two zeros follow the point.
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto int_len = static_cast<std::size_t>(exp + 1);
  // 1200 has digits "12" and four integer places, so two zeros are added; 1234.5 has "12345" and
  // is split after the fourth digit.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

}  // namespace

zb::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(Syntax("ParseBool", s));
}

zb::Result<std::int32_t> ParseInt32(std::string_view s) { return ParseInteger<std::int32_t>(s); }
zb::Result<std::int64_t> ParseInt64(std::string_view s) { return ParseInteger<std::int64_t>(s); }

zb::Result<double> ParseFloat64(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan") && s.size() == 3) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return std::unexpected(Syntax("ParseFloat", s));
  std::chars_format format = std::chars_format::general;
  // The hex format of from_chars takes no "0x" prefix, so it is cut off here: "0x1p-2" is read as
  // "1p-2" and gives 0.25.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    // A hexadecimal mantissa needs its binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos) return std::unexpected(Syntax("ParseFloat", s));
    format = std::chars_format::hex;
  }
  // from_chars reads no sign of its own beyond '-' and no blanks at all.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::unexpected(Syntax("ParseFloat", s));
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
  // Leftover text is tested before the range, so "1e999x" is reported as bad syntax and "1e999" as
  // out of range.
  if (ptr != body.data() + body.size()) return std::unexpected(Syntax("ParseFloat", s));
  if (ec == std::errc::result_out_of_range) return std::unexpected(Range("ParseFloat", s));
  if (ec != std::errc()) return std::unexpected(Syntax("ParseFloat", s));
  return negative ? -value : value;
}

// The argument type picks the template instance: 0.1f prints as "0.1", while the same value
// widened to double would show the extra digits of its binary form.
std::string FormatFloat32(float value) { return FormatShortest(value); }
std::string FormatFloat64(double value) { return FormatShortest(value); }

}  // namespace quillnest::puppeteditor::edit
