/*
 * Converts text between UTF-8 runes, quoted literals, base64 and hex, with a few ASCII and
 * splitting helpers. The UTF-8 code rests on DecodeRune: its callers step by the size returned and
 * take kRuneError with size 1 as a malformed byte, which tells it apart from that same rune
 * properly encoded in the text. The base64 functions share one encoder and one decoder, given an
 * alphabet and a padding rule. JSON quoting copies the stretches that JSONPlainPrefix passes over
 * and decodes only at multi-byte sequences. Nothing is kept between calls but constant tables.
 */
#include "zarvo/base/text.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo::base {

// Size 0 comes back only for empty input, so a loop stepping by the size always moves on. A
// malformed sequence yields size 1 whatever its lead byte announced, and decoding resumes at the
// very next byte. For E2 82 AC the payloads 2, 02 and 2C join to 0x20AC, size 3.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits, or -1 both for a missing byte and for one that is no continuation
  // byte, so a sequence cut off by the end fails like any other bad one.
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only spell values below 0x80, which must take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 2) return {kRuneError, 1};
    auto b1 = static_cast<unsigned char>(s[1]);
    // After E0 a second byte below A0 would spell a value under 0x800 in too many bytes; after ED
    // one above 9F would land in the surrogates D800 to DFFF.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return {kRuneError, 1};
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 2) return {kRuneError, 1};
    auto b1 = static_cast<unsigned char>(s[1]);
    // The same kind of bounds for four bytes: F0 needs at least 90 to reach 0x10000, and F4 at
    // most 8F to stay within 0x10FFFF.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return {kRuneError, 1};
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  // Left over are stray continuation bytes, C0, C1 and F5 to FF, none of which can start a
  // sequence.
  return {kRuneError, 1};
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form, so the replacement is encoded in their
  // place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Each malformed byte gets a replacement of its own: a lone E2 82 at the end becomes two. The
// result can therefore outgrow the size reserved.
std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

// Works from a fixed list of ranges, so a rune outside them counts as printable even if Unicode
// assigns it nothing. Quote relies on it to choose between copying a rune and escaping it.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen (format)
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;                                // zero-width, line/paragraph separators, bidi controls
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0x2000 || (r >= 0x2001 && r <= 0x200A) || r == 0x3000 || r == 0x00A0) return false;  // non-ASCII spaces
  return true;
}

// Malformed bytes are written as \x escapes of their own value, not replaced, so they can still be
// told apart in the result.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (IsPrintRune(r.rune)) {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
    } else if (r.rune < 0x10000) {
      out += "\\u";
      // Four digits from the highest down: U+200B gives 2, 0, 0, b. Runes from 0x10000 up need the
      // eight-digit form below.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.rune >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r.rune >> shift) & 0xF]);
    }
    i += static_cast<size_t>(r.size);
  }
  out.push_back('"');
  return out;
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both directions write into a buffer sized up front, a group of four
// characters (three bytes) at a time: payloads of tens of megabytes pass
// through here, and a per-byte append costs several times the work itself.
std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  const size_t full = data.size() / 3;
  const size_t rest = data.size() - full * 3;
  // One leftover byte needs two characters and two need three, hence rest + 1; padding fills the
  // group to four. Four bytes of data make 8 characters padded and 6 unpadded.
  const size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  std::string out(full * 4 + tail, '\0');
  // The step through unsigned char matters where char is signed: a byte above 0x7F would otherwise
  // widen with ones and spoil its neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  char* o = out.data();
  for (size_t i = 0; i < full * 3; i += 3, o += 4) {
    // Three bytes make 24 bits, read as four groups of six. "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu" in the standard alphabet.
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    const size_t i = full * 3;
    // A missing second byte counts as zero bits, which leaves the spare bits zero as Decode
    // demands. The single byte 0x4D gives 19 and 16, "TQ".
    const uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    // Unpadded output has room for just rest + 1 characters, so o[2] is written here only for two
    // bytes, and o[3] only with padding.
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      o[2] = rest == 2 ? o[2] : '=';
      o[3] = '=';
    }
  }
  return out;
}

// Any failure returns nullopt and drops what was decoded so far; empty text decodes to an empty
// string. With require_pad the length including '=' must be a multiple of four. Without it padding
// may be absent, but if present it must complete the group.
std::optional<std::string> Decode(std::string_view text, const char* alphabet, bool require_pad) {
  std::array<int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; being negative, it lets a whole group be tested at once
  // below.
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  // Go's decoders skip CR and LF; a copy is made only when there are some.
  std::string clean_copy;
  std::string_view clean = text;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    clean_copy.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') clean_copy.push_back(c);
    clean = clean_copy;
  }
  size_t pad = 0;
  // Only trailing '=' is taken off; one further in stays and fails the table lookup.
  while (!clean.empty() && clean.back() == '=') {
    clean.remove_suffix(1);
    ++pad;
  }
  if (pad > 2) return std::nullopt;
  if (require_pad) {
    if ((clean.size() + pad) % 4 != 0) return std::nullopt;
  } else if (pad != 0 && (clean.size() + pad) % 4 != 0) {
    return std::nullopt;
  }
  const size_t rest = clean.size() % 4;
  // A single leftover character carries six bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  const size_t full = clean.size() / 4;
  std::string out(full * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto sextet = [&](size_t k) { return table[static_cast<unsigned char>(clean[k])]; };
  char* o = out.data();
  for (size_t i = 0; i < full * 4; i += 4, o += 3) {
    const int8_t a = sextet(i), b = sextet(i + 1), c = sextet(i + 2), d = sextet(i + 3);
    // The OR is negative as soon as one of the four is -1, since valid values stay below 64.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  if (rest != 0) {
    const size_t i = full * 4;
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) {
      const int8_t x = sextet(i + k);
      if (x < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(x);
    }
    // Two characters carry one byte and four spare bits, three carry two
    // bytes and two spare bits; non-zero spare bits are rejected, as Go's
    // strict decoders do.
    const int spare = rest == 2 ? 4 : 2;
    // "TQ" gives 19 * 64 + 16 = 0x4D0: the low four bits are zero and the shift leaves 0x4D. "TR"
    // gives 0x4D1 and is refused, so two spellings can't decode to the same byte.
    if ((v & ((1u << spare) - 1)) != 0) return std::nullopt;
    v >>= spare;
    if (rest == 2) {
      o[0] = static_cast<char>(v & 0xFF);
    } else {
      o[0] = static_cast<char>(v >> 8);
      o[1] = static_cast<char>(v & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStdAlphabet, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdAlphabet, true); }

// Takes digits of either case, without prefix or separators. An odd length or any other character
// gives nullopt; empty input gives an empty string.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}
std::string Base64UrlEncode(std::string_view data, bool pad) { return Encode(data, kUrlAlphabet, pad); }
// Padding is optional here, so this reads what Base64UrlEncode writes with either value of pad.
std::optional<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlAlphabet, false); }

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Byte classes for string quoting: 0 copied as is, 1 an ASCII byte that
// needs an escape, 2 the first byte of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> MakeClasses(bool html) {
  std::array<std::uint8_t, 256> t{};
  // 0x7F stays in class 0, so JSON output copies it as it is, whereas Quote escapes it.
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (html) t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClassPlain = MakeClasses(false);
constexpr auto kClassHTML = MakeClasses(true);

// True when any of the eight bytes in x needs a look: a control byte, '"',
// '\\', a byte of a multi-byte sequence, or (with html) <, > or &.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Forced inline: they run once per eight bytes of every string written, and
// the debug-friendly optimisation level would otherwise call them.
[[gnu::always_inline]] constexpr std::uint64_t HasByte(std::uint64_t x, unsigned char b) {
  // The XOR turns bytes equal to b into zero, and the next line finds zero bytes by their borrow.
  // A borrow can also mark a byte above a real match, so the result tells whether b occurs, not
  // where.
  const std::uint64_t v = x ^ (kOnes * b);
  return (v - kOnes) & ~v & kHighs;
}
[[gnu::always_inline]] constexpr bool NeedsLook(std::uint64_t x, bool html) {
  // Taking 0x20 from each byte sets the high bit for control bytes: 0x0A becomes 0xEA, while 0x41
  // becomes 0x21. Bytes whose high bit was set already are masked out of that term and caught by x
  // & kHighs.
  std::uint64_t m = ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs) | HasByte(x, '"') | HasByte(x, '\\');
  if (html) m |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return m != 0;
}

// Whether the eight bytes at p are all copied as they are.
[[gnu::always_inline]] inline bool Plain8(const char* p, bool html) {
  std::uint64_t x;
  // memcpy allows a load at any alignment, and byte order doesn't matter because only the presence
  // of a byte is asked for.
  std::memcpy(&x, p, 8);
  return !NeedsLook(x, html);
}

}  // namespace

// Most texts have nothing to escape, so the question asked first is whether
// the whole text is plain, in as few loads as its length allows (the last
// load overlapping the one before); only a text that is not plain is then
// walked byte by byte to the first byte that needs a look.
std::size_t JSONPlainPrefix(std::string_view s, bool escape_html) {
  // The result is the offset of the first byte that needs a look, or n when there is none.
  // kClassPlain and kClassHTML must agree with the word and vector tests, since both decide what
  // is plain.
  const auto& cls = escape_html ? kClassHTML : kClassPlain;
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (n >= 16) {
#if defined(__SSE2__)
    // Sixteen bytes per step: a signed compare below 0x20 catches the
    // control bytes and every byte of a multi-byte sequence at once.
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    const auto look = [&](std::size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      __m128i m =
          _mm_or_si128(_mm_cmplt_epi8(x, below), _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
      if (escape_html) {
        m = _mm_or_si128(
            m, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
      }
      // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first byte
      // to stop at. A mask of zero has to be ruled out before __builtin_ctz, whose result is then
      // undefined.
      return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    for (; i + 16 <= n; i += 16) {
      if (const unsigned m = look(i); m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    if (i == n) return n;
    // The last bytes, in a load that ends at the end; what it shares with
    // the block before is plain.
    if (const unsigned m = look(n - 16); m != 0) return n - 16 + static_cast<std::size_t>(__builtin_ctz(m));
    return n;
#else
    for (; i + 8 <= n && Plain8(data + i, escape_html); i += 8) {}
    // The loop ends at a block that isn't plain or with fewer than eight bytes left. Only in the
    // second case can the overlapping load settle the matter; otherwise the scan below goes on
    // from i.
    if (i + 8 > n && Plain8(data + n - 8, escape_html)) return n;
#endif
  } else if (n >= 8) {
    // For 8 to 15 bytes two loads cover everything: with n = 11 they read 0 to 7 and 3 to 10.
    if (Plain8(data, escape_html) && Plain8(data + n - 8, escape_html)) return n;
  } else if (n >= 4) {
    // Two four-byte halves, overlapping, with plain bytes in the rest of
    // the word.
    std::uint32_t lo, hi;
    std::memcpy(&lo, data, 4);
    std::memcpy(&hi, data + n - 4, 4);
    if (!NeedsLook(std::uint64_t{lo} | (std::uint64_t{hi} << 32), escape_html)) return n;
  }
  while (i < n && cls[static_cast<unsigned char>(data[i])] == 0) ++i;
  return i;
}

// data[start, i) is the run scanned but not yet written, and it is appended in one piece before
// each escape. False comes back only with strict set, at a malformed byte, and out then keeps the
// opening quote and any text already appended. s must not view out's own bytes, since out may
// reallocate while s is still being read.
bool AppendJSONQuoted(std::string& out, std::string_view s, bool escape_html, bool strict) {
  const auto& cls = escape_html ? kClassHTML : kClassPlain;
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = JSONPlainPrefix(s, escape_html);
  if (i == n) {
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    out.append(data, n);
    out.push_back('"');
    return true;
  }
  out.push_back('"');
  std::size_t start = 0;
  while (i < n) {
    // Adds nothing when i already stands at a byte that needs a look, as on the first pass.
    i += JSONPlainPrefix(s.substr(i), escape_html);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (cls[c] == 1) {
      out.append(data + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      if (strict) return false;
      out.append(data + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(data + start, i - start);
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      // Both separators take three bytes in UTF-8.
      i += 3;
      start = i;
      continue;
    }
    // Any other valid sequence stays in the pending run, as start doesn't move.
    i += static_cast<std::size_t>(r.size);
  }
  // Writes the run after the last escape, empty if the text ended with one.
  out.append(data + start, n - start);
  out.push_back('"');
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII folding never changes a length, so texts of different sizes can't match. Bytes outside A
// to Z are compared exactly, which keeps accented letters case-sensitive.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's bytes and lives no longer than they do. Text of blanks
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// n separators give n + 1 parts, empty ones included: "a,,b" splits into "a", "" and "b", and
// empty text into one empty part. The parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // i runs up to s.size() itself so that the last part is added too; the size is tested first, so
  // s[i] isn't read there.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace zarvo::base
