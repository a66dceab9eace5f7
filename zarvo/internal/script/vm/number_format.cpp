// Shortest-digit number printing with the exponent rule of number_format.h.
#include "zarvo/internal/script/vm/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zarvo::internal::script::vm {
namespace {

// Lays out the shortest scientific digits that to_chars gives ("d.ddde+XX")
// as plain or exponent form.
std::string Layout(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // atoi reads the sign and skips leading zeros, so "-07" gives -7 and "+06" gives 6.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // 1234567 arrives as "1.234567e+06": exp is 6, so the point goes back after the first digit.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.0001 exp is -4 and the digits are "1": three zeros follow the point.
    out.append(std::size_t(-exp - 1), '0');
    out += digits;
    return out;
  }
  // exp in 0..5: the point falls after exp + 1 digits.
  std::size_t int_len = std::size_t(exp) + 1;
  // 100000 has the single digit "1" and int_len 6, so five zeros pad it; 123456.5 has seven digits
  // and is split after the sixth.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

template <class F>
std::string Format(F v) {
  // NaN and infinities must leave before to_chars, whose text for them has no exponent for Layout
  // to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision to_chars picks the shortest digits for the type F itself, so a float must
  // not be widened first. It writes no terminator; the length comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return Layout(std::string_view(buf, std::size_t(r.ptr - buf)));
}

}  // namespace

std::string FormatNumber(double d) { return Format(d); }
std::string FormatNumber(float f) { return Format(f); }

}  // namespace zarvo::internal::script::vm
