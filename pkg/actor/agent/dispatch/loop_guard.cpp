// The repetition loop guard's sketch, compression test and strike counting.
#include "pkg/actor/agent/dispatch/loop_guard.h"

#include <locale.h>
#include <wctype.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::agent::dispatch {
namespace {

// Notices when a step of a turn nearly repeats an earlier one and decides how to answer.
// LoopGuard::Check normalises reasoning and answer, reduces the joined text to a MinHash sketch
// and compares it with a ring of earlier entries. The closest entry must also compress well
// together with the new text before the step counts as repeated. Repeats in a row raise a strike
// count that leads from a correction text to a break. Ring and strikes are the state that Check
// changes, so calls must come in step order; the hash tables are built once and then only read.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Each xor-shift and each multiplication by an odd number can be undone modulo 2^64, so different
// inputs give different outputs. Overflow is intended.
std::uint64_t SplitMix64Finalise(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct HashParams {
  std::array<std::uint64_t, kLoopSketchSlots> mul{};
  std::array<std::uint64_t, kLoopSketchSlots> add{};
  HashParams() {
    for (std::size_t i = 0; i < kLoopSketchSlots; ++i) {
      const std::uint64_t odd = 2 * static_cast<std::uint64_t>(i) + 1;
      // Setting the lowest bit makes the multiplier odd, so mul * h + add maps different hashes to
      // different values within a slot.
      mul[i] = SplitMix64Finalise(odd * 0x9E3779B97F4A7C15ULL) | 1ULL;
      add[i] = SplitMix64Finalise(odd * 0xBF58476D1CE4E5B9ULL);
    }
  }
};

const HashParams& Params() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static const HashParams params;
  return params;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t LowerRune(char32_t r) {
  // Built once: towlower_l needs a locale that knows all of Unicode,
  // whatever the process's own locale is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // ASCII is handled without the locale, so it works even when the locale could not be created.
  if (r < 0x80) return (r >= U'A' && r <= U'Z') ? r + 32 : r;
  // Without the locale, letters beyond ASCII keep their case, and texts that differ only there no
  // longer normalise to the same form.
  if (utf8 == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
}

std::vector<char32_t> DecodeRunes(std::string_view text) {
  std::vector<char32_t> out;
  // The byte count is an upper bound for the number of code points, so the vector need not grow.
  out.reserve(text.size());
  while (!text.empty()) {
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(text);
    out.push_back(r.rune);
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return out;
}

std::size_t CountRunes(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(static_cast<std::size_t>(zarvo::base::DecodeRune(text).size));
    ++n;
  }
  return n;
}

// Stripping plain spaces is enough, since normalised text holds no other whitespace. It matters
// when reasoning or answer is empty and the joining space is left at an end.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

const std::array<std::string_view, 6> kLoopCorrections = {
    "Repetition detected: this output is nearly identical to an earlier step in this turn. Do not produce it "
    "again. Re-read the most recent tool results, state in one line why the previous approach did not advance "
    "the goal, and take a materially different action.",
    "Loop guard: you just repeated an earlier step verbatim. Stop. Identify the first assumption that failed, "
    "drop it, and choose a different tool or a different target this time.",
    "Loop detected: same reasoning, same output. Repeating it will not change the result. Break the cycle: pick "
    "the smallest concrete action you have NOT tried yet and execute it.",
    "You are stuck in a loop \u2014 this iteration matches a previous one almost exactly. Acknowledge the blocker "
    "explicitly, then work around it instead of retrying the same path.",
    "Repetition guard: the previous iterations already covered this ground. Summarize what you have tried in one "
    "short list, then select an approach that is not on it.",
    "Duplicate output detected. Continuing the identical pattern wastes the turn budget. Change strategy now: "
    "verify state with a read-only check, then act on what differs from your assumption.",
};

// at() throws std::out_of_range for an index beyond the sketch's slots.
std::uint64_t LoopHashMultiplier(std::size_t i) { return Params().mul.at(i); }
std::uint64_t LoopHashAddend(std::size_t i) { return Params().add.at(i); }

std::uint64_t LoopShingleHash(const char32_t* runes, std::size_t n) {
  // FNV-1a over eight little-endian bytes per code point. A zero byte leaves
  // the xor unchanged, so the run of zero bytes at the top of a code point is
  // one multiplication by the prime's power: the same value, fewer steps.
  static const std::array<std::uint64_t, 9> kPrimePow = [] {
    std::array<std::uint64_t, 9> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * kFnvPrime;
    return p;
  }();
  std::uint64_t h = kFnvOffset;
  for (std::size_t k = 0; k < n; ++k) {
    const auto v = static_cast<std::uint32_t>(runes[k]);
    // U+0061 takes one byte step and then the prime's 7th power; U+4E2D takes two and then the
    // 6th. Either way a code point accounts for eight multiplications. Zero still takes one step.
    const int bytes = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
    for (int b = 0; b < bytes; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= kFnvPrime;
    }
    h *= kPrimePow[8 - static_cast<std::size_t>(bytes)];
  }
  return h;
}

std::string LoopGuardNormalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  while (!text.empty()) {
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(text);
    text.remove_prefix(static_cast<std::size_t>(r.size));
    if (IsSpaceRune(r.rune)) {
      in_space = true;
      continue;
    }
    // A space is written only once another code point follows, and never at the start. " Foo\n\n
    // Bar " thus becomes "foo bar", with nothing at either end.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    zarvo::base::AppendRune(out, LowerRune(r.rune));
  }
  return out;
}

LoopSketch SketchLoopText(std::string_view text) {
  LoopSketch sketch;
  // The maximum is the neutral start for a minimum. A text shorter than one shingle keeps it in
  // all slots, so two such texts would score a similarity of 1.0.
  sketch.fill(std::numeric_limits<std::uint64_t>::max());
  const std::vector<char32_t> runes = DecodeRunes(text);
  if (runes.size() < kLoopShingle) return sketch;
  const HashParams& p = Params();
  // Local copies: the compiler then knows the slots alias nothing.
  const std::array<std::uint64_t, kLoopSketchSlots> mul = p.mul, add = p.add;
  std::array<std::uint64_t, kLoopSketchSlots> mins = sketch;
  // Adding on the left avoids a subtraction that could wrap. The windows overlap, each starting
  // one code point after the last.
  for (std::size_t start = 0; start + kLoopShingle <= runes.size(); ++start) {
    const std::uint64_t h = LoopShingleHash(runes.data() + start, kLoopShingle);
    for (std::size_t i = 0; i < kLoopSketchSlots; ++i) {
      const std::uint64_t v = mul[i] * h + add[i];
      // Each slot keeps the smallest value its own hash function gave over all windows, so neither
      // the order nor the repetition of shingles affects the sketch.
      mins[i] = v < mins[i] ? v : mins[i];
    }
  }
  return mins;
}

// The share of equal slots, from 0 to 1, estimates how much the two sets of shingles overlap. Both
// sketches must come from the same hash parameters.
double SketchSimilarity(const LoopSketch& a, const LoopSketch& b) {
  std::size_t equal = 0;
  for (std::size_t i = 0; i < kLoopSketchSlots; ++i) equal += a[i] == b[i] ? 1 : 0;
  return static_cast<double>(equal) / static_cast<double>(kLoopSketchSlots);
}

std::size_t FlateLen(std::string_view text) {
  z_stream zs{};
  // Negative window bits ask zlib for raw deflate, so no header or checksum adds to the length. If
  // zlib cannot start, the text counts as incompressible.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return text.size();
  // Only the length is wanted: the output goes through a small buffer.
  unsigned char buf[16384];
  std::size_t total = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  // With Z_FINISH, deflate reports Z_OK while it still has output waiting, so the buffer is reused
  // until the stream ends; only the bytes written are added up.
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    rc = deflate(&zs, Z_FINISH);
    total += sizeof(buf) - zs.avail_out;
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0));
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? total : text.size();
}

// Text shared by both sides is paid for about once in the joint stream. If each side takes 400
// bytes alone and the joint 420, the ratio is 0.525; unrelated texts come out near 1.
double FlateJointRatio(std::string_view a, std::string_view b) {
  const std::size_t la = FlateLen(a);
  const std::size_t lb = FlateLen(b);
  // Avoids dividing by zero and answers as for texts with nothing in common.
  if (la + lb == 0) return 1.0;
  std::string joint;
  joint.reserve(a.size() + 1 + b.size());
  joint.append(a);
  joint.push_back('\0');
  joint.append(b);
  return static_cast<double>(FlateLen(joint)) / static_cast<double>(la + lb);
}

LoopDetection DetectTextLoop(std::string_view text, const std::vector<LoopGuardEntry>& ring) {
  if (ring.empty()) return {};
  const LoopSketch sketch = SketchLoopText(text);
  // Below any real similarity, so the first entry always replaces it and best_entry is set once
  // the ring is not empty.
  double best = -1;
  const LoopGuardEntry* best_entry = nullptr;
  for (const LoopGuardEntry& e : ring) {
    const double s = SketchSimilarity(sketch, e.sketch);
    if (s > best) {  // a later entry wins only with a strictly larger value
      best = s;
      best_entry = &e;
    }
  }
  if (best < kLoopSketchThreshold) return {false, best};
  // Compression is the costlier test, so it runs only for the best entry. A ratio equal to the
  // limit still counts as a repeat, as does a similarity equal to its threshold.
  if (FlateJointRatio(text, best_entry->text) > kLoopJointRatioLimit) return {false, best};
  return {true, best};
}

std::vector<LoopGuardEntry> AppendLoopGuardEntry(std::vector<LoopGuardEntry> ring, std::string_view text) {
  // The sketch covers the whole text, while the copy kept for the compression test is cut to its
  // first kLoopStoredTextBytes bytes.
  ring.push_back(LoopGuardEntry{SketchLoopText(text), std::string(text.substr(0, kLoopStoredTextBytes))});
  // Entries are dropped from the front, so the oldest go first.
  if (ring.size() > kLoopRingSize) ring.erase(ring.begin(), ring.end() - kLoopRingSize);
  return ring;
}

LoopGuardVerdict LoopGuard::Check(std::string_view reasoning, std::string_view answer) {
  const std::string joined = LoopGuardNormalize(reasoning) + " " + LoopGuardNormalize(answer);
  const std::string_view text = Trim(joined);
  // Texts that are too short are ignored: they neither enter the ring nor reset the strikes, so a
  // short step between two repeats does not end the run.
  if (CountRunes(text) < kLoopMinCodePoints) {
    LoopGuardVerdict none;
    none.strikes = strikes_;
    return none;
  }

  // Detection runs before the iteration's own entry is added, so an
  // iteration is never compared with itself.
  const LoopDetection found = DetectTextLoop(text, ring_);
  ring_ = AppendLoopGuardEntry(std::move(ring_), text);
  if (!found.repeated) {
    // Only an unbroken run of repeats counts; one long enough step that differs starts the count
    // again.
    strikes_ = 0;
    LoopGuardVerdict none;
    none.similarity = found.similarity;
    return none;
  }
  ++strikes_;
  LoopGuardVerdict v;
  v.similarity = found.similarity;
  v.strikes = strikes_;
  if (strikes_ >= kLoopHardBreakStrikes) {
    v.action = LoopGuardVerdict::Action::kBreak;
    // At the first break of a run, strikes_ - 1 is the number of corrections already given in it.
    v.text = fmt::format(fmt::runtime(kLoopHardBreakFormat), found.similarity, strikes_ - 1);
    return v;
  }
  const double u = uniform_ ? uniform_() : 0.0;
  // With six texts a draw of 0.5 gives index 3. A draw of 1.0 would give 6 and is held at 5, and a
  // negative one becomes 0. Without a random source the first text is used.
  const auto pick = std::min(kLoopCorrections.size() - 1,
                             static_cast<std::size_t>(std::max(0.0, u) * static_cast<double>(kLoopCorrections.size())));
  v.action = LoopGuardVerdict::Action::kCorrect;
  v.text = std::string(kLoopCorrections[pick]);
  return v;
}

}  // namespace quillnest::agent::dispatch
