// The rank-table parser and the counting byte-pair encoder. The pre-tokeniser
// pattern needs look-ahead, which RE2 lacks, so it runs on PCRE2 with its JIT.
#include "pkg/tokenest/bpe.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <mutex>

#include "pkg/tokenest/pair_merge.h"
#include "pkg/tokenest/tokenest.h"
#include "pkg/tokenest/windowed_merge.h"

namespace quillnest::tokenest {
namespace {

using zarvo::base::Error;
using zarvo::base::Result;

// The pre-tokenisation pattern of cl100k_base.
constexpr std::string_view kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// A Go-style quoted text for error messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, strictly: a length that is a multiple of 4
// and padding only at the end.
Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::unexpected(Error("illegal base64 data: bad length"));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + static_cast<std::size_t>(j)];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = pad ? -1 : Base64Value(c);
      if (v[j] < 0) {
        return std::unexpected(
            Error("illegal base64 data at input byte " + std::to_string(i + static_cast<std::size_t>(j))));
      }
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// The text with each bad UTF-8 byte replaced by U+FFFD; empty when the text
// is valid already (the common case, which copies nothing).
std::string SanitizedUTF8(std::string_view text) {
  std::size_t pos = 0;
  bool bad = false;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t size = 0;
    if (DecodeRune(text.substr(pos), size) == 0xFFFD && size == 1) {
      bad = true;
      break;
    }
    pos += size;
  }
  if (!bad) return {};
  std::string out(text.substr(0, pos));
  while (pos < text.size()) {
    std::size_t size = 0;
    const char32_t cp = DecodeRune(text.substr(pos), size);
    if (cp == 0xFFFD && size == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(pos, size));
    }
    pos += size;
  }
  return out;
}

}  // namespace

Result<RankTable> ParseRankFile(std::string_view block) {
  RankTable ranks;
  ranks.reserve(200000);
  while (!block.empty()) {
    const std::size_t eol = block.find('\n');
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return std::unexpected(Error("malformed BPE line: " + Quote(line)));
    }
    auto token = DecodeBase64(line.substr(0, space));
    if (!token) return std::unexpected(Error::Wrap("decode BPE token: " + token.error().Text(), token.error()));
    const std::string_view digits = line.substr(space + 1);
    std::uint32_t rank = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rank);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      const Error cause("strconv.Atoi: parsing " + Quote(digits) + ": invalid syntax");
      return std::unexpected(Error::Wrap("decode BPE rank: " + cause.Text(), cause));
    }
    ranks.insert_or_assign(std::move(*token), rank);
  }
  return ranks;
}

// The compiled pattern. Match data is kept per thread, so counting allocates
// nothing per call and takes no lock.
struct Encoding::Regex {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Regex() { pcre2_code_free(code); }
};

Encoding::Encoding(const RankTable& ranks, std::unique_ptr<Regex> regex)
    : short_(ranks), long_(ranks, ShortTokens::kMaxLength), regex_(std::move(regex)) {}

Encoding::~Encoding() = default;

Result<std::shared_ptr<const Encoding>> Encoding::Build(RankTable ranks) {
  if (ranks.empty()) return std::unexpected(Error("no rank table"));
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto regex = std::make_unique<Regex>();
  regex->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error_code, &error_offset, nullptr);
  if (regex->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return std::unexpected(Error(std::string("compile pattern: ") + reinterpret_cast<char*>(message)));
  }
  regex->jit = pcre2_jit_compile(regex->code, PCRE2_JIT_COMPLETE) == 0;
  return std::shared_ptr<const Encoding>(new Encoding(ranks, std::move(regex)));
}

std::uint32_t Encoding::RankOf(std::string_view bytes) const {
  return bytes.size() <= ShortTokens::kMaxLength ? short_.Find(bytes) : long_.Find(bytes);
}

std::int64_t Encoding::CountPiece(std::string_view piece) const {
  if (piece.size() == 1 || RankOf(piece) != PairMerge::kNoRank) return 1;
  // A piece longer than one merge takes is counted in slices; no text met
  // in practice comes near that.
  std::int64_t tokens = 0;
  while (piece.size() > PairMerge::kMaxSize) {
    tokens += CountPiece(piece.substr(0, PairMerge::kMaxSize));
    piece.remove_prefix(PairMerge::kMaxSize);
  }
  thread_local WindowedMerge merge;
  const auto rank_of = [this, piece](std::size_t begin, std::size_t end) {
    return RankOf(piece.substr(begin, end - begin));
  };
  return tokens + static_cast<std::int64_t>(merge.CountParts(piece.size(), rank_of));
}

std::int64_t Encoding::CountTokens(std::string_view text) const {
  const std::string sanitized = SanitizedUTF8(text);
  if (!sanitized.empty()) text = sanitized;
  struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
  };
  thread_local MatchData match;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::int64_t tokens = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // The text was checked above, so PCRE2 need not check it on every call.
    const int rc =
        regex_->jit
            ? pcre2_jit_match(regex_->code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, match.data, nullptr)
            : pcre2_match(regex_->code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, match.data, nullptr);
    if (rc < 0) break;  // the pattern matches every remaining text; not reached
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.data);
    if (ov[1] <= offset) {  // an empty match; not possible with this pattern
      ++offset;
      continue;
    }
    tokens += CountPiece(text.substr(ov[0], ov[1] - ov[0]));
    offset = ov[1];
  }
  return tokens;
}

namespace {

Result<std::shared_ptr<const Encoding>> LoadCl100kBase() {
  auto ranks = ParseRankFile(EmbeddedRankFile());
  if (!ranks) {
    return std::unexpected(Error::Wrap("tokenest: embedded cl100k_base BPE: " + ranks.error().Text(), ranks.error()));
  }
  return Encoding::Build(std::move(*ranks));
}

}  // namespace

const Encoding* Cl100kBase() {
  // Built once, by the first caller while any others wait; the encoding or
  // the failure is kept for good, so a failure switches the whole process to
  // the heuristic and is never retried.
  static const Result<std::shared_ptr<const Encoding>> encoding = LoadCl100kBase();
  return encoding ? encoding->get() : nullptr;
}

}  // namespace quillnest::tokenest
