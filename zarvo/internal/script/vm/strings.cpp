// Strings and byte strings: inline (0-6 bytes), pooled in the medium area
// (7-256 bytes, interned when encoded from outside or stored as a map key;
// a joined text is only stored, since most are read once and dropped) or large (a heap object
// pointing into the large area). A medium string never moves, so an offset
// once handed out in a value word stays valid while a value holds it; only
// a reclamation at a safe point releases the ones no value holds. The large area is reached
// only through its heap objects, so a compaction may move its bytes and
// rewrite the objects' offsets: views into it are taken only where nothing
// is appended (and so nothing compacted) while they are held.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "zarvo/internal/script/vm/number_format.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {

// The word index of the heap object a handle word names, when its three
// words lie below the top, else -1. Strings are read often, so this is no
// free-list search: a handle a value holds names a live object, a freed
// slot is zeroed (no string header is found there), and the callers test
// the header.
Handle Vm::StringObject(Value v) const {
  if (!IsHandle(v)) return kNoHandle;
  const auto h = Handle(std::uint32_t(v));
  return h >= 1 && std::int64_t(h) + 2 < mem_top_ ? h : kNoHandle;
}

std::uint32_t HashBytes(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

void Vm::ChargePool(std::size_t n) {
  std::int64_t used = PoolBytes();
  if (used + std::int64_t(n) > pool_limit_) {
    VmPanic(kOutOfMemory, {"needed", n, "available", pool_limit_ - used, "poolBytes", used, "poolLimit", pool_limit_});
  }
  pool_high_water_ = std::max(pool_high_water_, used + std::int64_t(n));
}

// Only the large paths compact: they allocate a heap object next and so may
// collect anyway, while a caller may hold unreported handles across a
// medium encoding, which never collects.
void Vm::ReserveLarge(std::size_t n, std::span<const Value> keep, std::string_view in_use) {
  const bool over_budget = std::int64_t(large_.size() + n) > large_budget_;
  const bool over_limit = PoolBytes() + std::int64_t(n) > pool_limit_;
  if ((over_budget || over_limit) && !InLargeArea(in_use)) CompactLarge(keep);
  ChargePool(n);
}

void Vm::CompactLarge(std::span<const Value> keep) {
  {
    TemporaryRoot root = AddTemporaryRoot(keep);
    Collect();
  }
  ++large_compactions_;
  struct Piece {
    std::uint64_t offset;
    std::uint64_t length;
    std::int64_t object;
  };
  std::vector<Piece> pieces;
  pieces.reserve(large_objects_.size());
  for (std::int64_t i : large_objects_) {
    std::uint64_t offset = At(i + 1);
    std::uint64_t length = At(i + 2);
    if (offset > large_.size() || length > large_.size() - offset) Panic(std::string(kInvalidLargeString));
    pieces.push_back(Piece{offset, length, i});
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.offset < y.offset; });
  // Strings extended in place share their prefixes: overlapping ranges move
  // as one run, each object keeping its place within the run.
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    std::uint64_t start = pieces[i].offset;
    std::uint64_t end = start + pieces[i].length;
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j].offset <= end) {
      end = std::max(end, pieces[j].offset + pieces[j].length);
      ++j;
    }
    if (cursor != start) std::memmove(large_.data() + cursor, large_.data() + start, end - start);
    for (std::size_t k = i; k < j; ++k) At(pieces[k].object + 1) = cursor + (pieces[k].offset - start);
    cursor += end - start;
    i = j;
  }
  large_.resize(cursor);
  if (large_.capacity() > 2 * std::max<std::size_t>(cursor, 4096)) large_.shrink_to_fit();
  large_budget_ = std::max(kLargeBudgetMin, 2 * std::int64_t(cursor));
}

std::int64_t Vm::LargeAtEnd(Value v) const {
  if (!IsHandle(v)) return -1;
  Handle h = StringObject(v);
  if (h == kNoHandle || h + 2 >= mem_top_ || At(h) != kLargeStringHeader) return -1;
  std::uint64_t offset = At(h + 1);
  std::uint64_t length = At(h + 2);
  if (offset > large_.size() || length != large_.size() - offset) return -1;
  return h;
}

Value Vm::StoreMedium(std::string_view s, Tag tag) {
  ChargePool(medium_.GrowthFor(s.size()));
  std::uint32_t offset = medium_.Store(s);
  return EncodePooled(tag, offset, std::uint32_t(s.size()));
}

std::optional<Value> Vm::FindInterned(std::string_view s, Tag tag) const {
  const char* data = medium_.Data();
  const InternIndex::Entry* e = index_.Find(HashBytes(s), std::uint32_t(s.size()), [&](std::uint32_t offset) {
    return std::memcmp(data + offset, s.data(), s.size()) == 0;
  });
  if (e == nullptr) return std::nullopt;
  return EncodePooled(tag, e->offset, e->length) | kInternedBit;
}

Value Vm::InternMedium(std::string_view s, Tag tag) {
  if (auto found = FindInterned(s, tag)) return *found;
  // The text may lie in the area (a joined string being interned as a map
  // key): copy it before the area can move.
  const std::string text(s);
  Value v = StoreMedium(text, tag);
  AddToIndex(text, PooledOffset(v));
  return v | kInternedBit;
}

void Vm::AddToIndex(std::string_view text, std::uint32_t offset) {
  index_.Insert(HashBytes(text), offset, std::uint32_t(text.size()));
  if (offset / 64 >= indexed_.size()) indexed_.resize(offset / 64 + 1, 0);
  indexed_[offset / 64] |= std::uint64_t{1} << (offset % 64);
}

std::optional<std::string_view> Vm::LargeKeyText(Value key) const {
  if (!IsHandle(key)) return std::nullopt;
  const Handle h = ResolveHandle(DecodeHandle(key));
  if (h == kNoHandle || h + 2 >= mem_top_) return std::nullopt;
  const Value header = At(h);
  if (header != kLargeStringHeader && header != kLargeBytesHeader) return std::nullopt;
  return Bytes(key, header == kLargeBytesHeader, nullptr);
}

std::int64_t Vm::FindLongKey(Value key, std::string_view text, std::uint32_t hash) const {
  auto it = long_keys_.find(hash);
  if (it == long_keys_.end()) return -1;
  const Value header = At(DecodeHandle(key));
  for (std::int64_t k : it->second) {
    if (k == std::int64_t(DecodeHandle(key))) return k;
    if (At(k) != header) continue;
    if (*Bytes(EncodeHandle(Handle(k)), header == kLargeBytesHeader, nullptr) == text) return k;
  }
  return -1;
}

Value Vm::StoredMapKey(Value key) {
  if (IsInternedPooled(key)) return key;
  if (auto text = LargeKeyText(key)) {
    const std::uint32_t hash = HashBytes(*text);
    if (std::int64_t k = FindLongKey(key, *text, hash); k >= 0) return EncodeHandle(Handle(k));
    // The first object stored with this text stands for it from now on.
    long_keys_[hash].push_back(std::int64_t(DecodeHandle(key)));
    return key;
  }
  if (!HasTag(key, Tag::kPooledString) && !HasTag(key, Tag::kPooledBytes)) return key;
  if (key == key_memo_.word) return key_memo_.interned;
  const Tag tag = Tag(TagOf(key));
  char buf[kShortMax];
  std::string_view text = *Bytes(key, tag == Tag::kPooledBytes, buf);
  if (auto found = FindInterned(text, tag)) {
    key_memo_ = KeyMemo{key, *found};
    return *found;
  }
  // The key's own bytes become the interned text: nothing is copied.
  AddToIndex(text, PooledOffset(key));
  key_memo_ = KeyMemo{key, key | kInternedBit};
  return key | kInternedBit;
}

Value Vm::LookupMapKey(Value key) const {
  if (IsInternedPooled(key)) return key;
  if (auto text = LargeKeyText(key)) {
    // A text never stored as a key finds nothing by the word itself either.
    const std::int64_t k = FindLongKey(key, *text, HashBytes(*text));
    return k < 0 ? key : EncodeHandle(Handle(k));
  }
  if (!HasTag(key, Tag::kPooledString) && !HasTag(key, Tag::kPooledBytes)) return key;
  if (key == key_memo_.word) return key_memo_.interned;
  const Tag tag = Tag(TagOf(key));
  char buf[kShortMax];
  std::string_view text = *Bytes(key, tag == Tag::kPooledBytes, buf);
  // A text never interned is no stored key: the word itself finds nothing.
  // That answer is not kept, since the text may be interned later.
  auto found = FindInterned(text, tag);
  if (!found) return key;
  key_memo_ = KeyMemo{key, *found};
  return *found;
}

void Vm::ReclaimStrings() {
  medium_marks_.assign((medium_.Size() + 63) / 64, 0);
  marking_medium_ = true;
  struct EndMarking {
    bool& flag;
    ~EndMarking() { flag = false; }
  } end_marking{marking_medium_};
  Collect();
  marking_medium_ = false;
  ++string_reclaims_;
  key_memo_ = KeyMemo{};
  medium_.Release([this](std::uint32_t offset) { return ((medium_marks_[offset / 64] >> (offset % 64)) & 1) != 0; },
                  [this](std::uint32_t offset, std::string_view bytes) {
                    // Most released texts were joined and never interned: only the
                    // indexed ones cost a hash.
                    if (offset / 64 >= indexed_.size()) return;
                    std::uint64_t& word = indexed_[offset / 64];
                    const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
                    if ((word & bit) == 0) return;
                    word &= ~bit;
                    index_.Erase(HashBytes(bytes), offset);
                  });
  medium_budget_ = std::max(kMediumBudgetMin, std::int64_t(medium_.StoredBytes()));
}

// Appends the bytes to the large area, then allocates the three-word object
// (which may collect; the bytes stay in the area either way).
Value Vm::AppendLarge(std::string_view s, Value header) {
  ReserveLarge(s.size(), {}, s);
  auto offset = std::uint64_t(large_.size());
  large_.append(s);
  std::int64_t at = AllocMemory(3);
  At(at) = header;
  At(at + 1) = offset;
  At(at + 2) = s.size();
  large_objects_.push_back(at);
  return EncodeHandle(CreateHandle(at));
}

Value Vm::EncodeString(std::string_view s) {
  if (s.size() <= std::size_t(kShortMax)) return EncodeShortString(s);
  if (s.size() <= std::size_t(kMediumMax)) return InternMedium(s, Tag::kPooledString);
  return AppendLarge(s, kLargeStringHeader);
}

Value Vm::EncodeBytes(std::string_view b) {
  if (b.size() <= std::size_t(kShortMax)) return EncodeShortBytes(b);
  if (b.size() <= std::size_t(kMediumMax)) return InternMedium(b, Tag::kPooledBytes);
  return AppendLarge(b, kLargeBytesHeader);
}

// A view of the bytes of a string (bytes_kind false) or byte string (true)
// in any form; short forms are unpacked into inline_buf (6 bytes).
std::optional<std::string_view> Vm::Bytes(Value v, bool bytes_kind, char* inline_buf) const {
  Tag short_tag = bytes_kind ? Tag::kShortBytes : Tag::kShortString;
  Tag pooled_tag = bytes_kind ? Tag::kPooledBytes : Tag::kPooledString;
  if (HasTag(v, short_tag)) {
    int n = ShortLength(v);
    if (n > kShortMax) n = kShortMax;
    for (int i = 0; i < n; ++i) inline_buf[i] = char(ShortByteAt(v, i));
    return std::string_view(inline_buf, std::size_t(n));
  }
  if (HasTag(v, pooled_tag)) {
    std::uint32_t offset = PooledOffset(v);
    std::uint32_t length = PooledLength(v);
    std::uint32_t end = offset + length;  // 32-bit, as stored
    if (end < offset || end > medium_.Size()) {
      Panic(std::string(bytes_kind ? kInvalidMediumBytes : kInvalidMediumString));
    }
    return std::string_view(medium_.Data() + offset, length);
  }
  if (IsHandle(v)) {
    Handle h = StringObject(v);
    if (h == kNoHandle || h + 2 >= mem_top_) return std::nullopt;
    if (At(h) != (bytes_kind ? kLargeBytesHeader : kLargeStringHeader)) return std::nullopt;
    std::uint64_t offset = At(h + 1);
    std::uint64_t length = At(h + 2);
    if (offset > large_.size() || length > large_.size() - offset) Panic(std::string(kInvalidLargeString));
    return std::string_view(large_.data() + offset, length);
  }
  return std::nullopt;
}

std::optional<bool> Vm::StringsEqual(Value a, Value b) const {
  if (HasTag(a, Tag::kShortString) && HasTag(b, Tag::kShortString)) return a == b;
  char abuf[kShortMax];
  char bbuf[kShortMax];
  auto as = Bytes(a, false, abuf);
  if (!as) return std::nullopt;
  auto bs = Bytes(b, false, bbuf);
  if (!bs) return std::nullopt;
  return *as == *bs;
}

std::string Vm::DecodeString(Value v) const {
  char buf[kShortMax];
  auto s = Bytes(v, false, buf);
  return s ? std::string(*s) : std::string();
}

std::optional<std::string> Vm::DecodeBytes(Value v) const {
  char buf[kShortMax];
  auto s = Bytes(v, true, buf);
  if (!s) return std::nullopt;
  return std::string(*s);
}

bool Vm::IsStringValue(Value v) const {
  if (IsString(v)) return true;
  if (!IsHandle(v)) return false;
  Handle h = StringObject(v);
  return h != kNoHandle && At(h) == kLargeStringHeader;
}

bool Vm::IsBytesValue(Value v) const {
  if (IsBytes(v)) return true;
  if (!IsHandle(v)) return false;
  Handle h = StringObject(v);
  return h != kNoHandle && At(h) == kLargeBytesHeader;
}

std::optional<std::int64_t> Vm::StringLength(Value v) const {
  if (HasTag(v, Tag::kShortString)) return ShortLength(v);
  if (HasTag(v, Tag::kPooledString)) return PooledLength(v);
  if (IsHandle(v)) {
    Handle h = StringObject(v);
    if (h != kNoHandle && h + 2 < mem_top_ && At(h) == kLargeStringHeader) return std::int64_t(At(h + 2));
  }
  return std::nullopt;
}

std::optional<Value> Vm::StringByteAt(Value v, std::int64_t pos) const {
  char buf[kShortMax];
  auto s = Bytes(v, false, buf);
  if (!s || pos < 0 || pos >= std::int64_t(s->size())) return std::nullopt;
  return ShortStringOfByte(std::uint8_t((*s)[std::size_t(pos)]));
}

// Stores a text built by joining (not interned): short, appended to the
// medium area, or appended to the large area behind a new object.
Value Vm::EncodeJoined(std::string_view s, Value large_header) {
  if (s.size() <= std::size_t(kShortMax)) return EncodeShortString(s);
  if (s.size() <= std::size_t(kMediumMax)) return StoreMedium(s, Tag::kPooledString);
  return AppendLarge(s, large_header);
}

std::string Vm::ValueText(Value v) const {
  char buf[kShortMax];
  if (auto s = Bytes(v, false, buf)) return std::string(*s);
  if (!IsTagged(v) || HasTag(v, Tag::kUnassigned)) return FormatNumber(std::bit_cast<double>(v));
  switch (Tag(TagOf(v))) {
    case Tag::kInt: return std::to_string(DecodeInt(v));
    case Tag::kFloat: return FormatNumber(DecodeFloat(v));
    case Tag::kLong: return std::to_string(InlineLongValue(v));
    case Tag::kULong: return std::to_string(PayloadOf(v));
    case Tag::kBool: return DecodeBool(v) ? "true" : "false";
    case Tag::kHandle:
      if (auto l = BoxedLong(v)) return std::to_string(*l);
      if (auto u = BoxedULong(v)) return std::to_string(*u);
      if (auto d = BoxedDouble(v)) return FormatNumber(*d);
      return "";
    default: return "";
  }
}

// Appends the text of v to out[0, n) when v is a short or medium string or
// an int and the whole still fits a medium text; false (out unspecified)
// otherwise.
bool Vm::AppendSmallText(Value v, char* out, std::size_t& n) const {
  if (HasTag(v, Tag::kShortString)) {
    const int len = std::min(ShortLength(v), kShortMax);
    if (n + std::size_t(len) > std::size_t(kMediumMax)) return false;
    for (int i = 0; i < len; ++i) out[n++] = char(ShortByteAt(v, i));
    return true;
  }
  if (HasTag(v, Tag::kPooledString)) {
    const std::uint32_t offset = PooledOffset(v);
    const std::uint32_t length = PooledLength(v);
    const std::uint32_t end = offset + length;  // 32-bit, as stored
    if (end < offset || end > medium_.Size()) Panic(std::string(kInvalidMediumString));
    if (n + length > std::size_t(kMediumMax)) return false;
    std::memcpy(out + n, medium_.Data() + offset, length);
    n += length;
    return true;
  }
  if (HasTag(v, Tag::kInt)) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, DecodeInt(v));
    const auto len = std::size_t(r.ptr - digits);
    if (n + len > std::size_t(kMediumMax)) return false;
    std::memcpy(out + n, digits, len);
    n += len;
    return true;
  }
  return false;
}

void Vm::AppendText(Value v, std::string& out) const {
  char buf[kShortMax];
  if (auto s = Bytes(v, false, buf)) {
    out.append(*s);
  } else {
    out.append(ValueText(v));
  }
}

std::optional<Value> Vm::ExtendLargeAtEnd(Value a, std::string_view tail, std::span<const Value> keep) {
  if (tail.empty()) return std::nullopt;
  ReserveLarge(tail.size(), keep, {});
  // A compaction keeps the string at the end, but moves its offset.
  const std::int64_t h = LargeAtEnd(a);
  if (h < 0) return std::nullopt;
  std::uint64_t offset = At(h + 1);
  std::uint64_t length = At(h + 2) + tail.size();
  large_.append(tail);
  std::int64_t at = AllocMemory(3);
  At(at) = kLargeStringHeader;
  At(at + 1) = offset;
  At(at + 2) = length;
  large_objects_.push_back(at);
  return EncodeHandle(CreateHandle(at));
}

Value Vm::JoinTexts(std::span<const Value> parts) {
  if (parts.size() < 2) Panicf("a join of {} texts", parts.size());
  // As ConcatStrings(ConcatStrings(p0, p1), p2)...: each step past the
  // first has a string on its left, so the result's text is the parts'
  // texts in a row, built once.
  {
    char joined[kMediumMax];
    std::size_t n = 0;
    bool small = true;
    for (Value p : parts) {
      if (!AppendSmallText(p, joined, n)) {
        small = false;
        break;
      }
    }
    if (small) return n == 0 ? kEmptyString : EncodeJoined(std::string_view(joined, n), kLargeStringHeader);
  }
  if (LargeAtEnd(parts[0]) >= 0) {
    std::string tail;
    for (Value p : parts.subspan(1)) AppendText(p, tail);
    if (auto extended = ExtendLargeAtEnd(parts[0], tail, parts)) return *extended;
  }
  std::string joined;
  for (Value p : parts) AppendText(p, joined);
  if (joined.empty()) return kEmptyString;
  return EncodeJoined(joined, kLargeStringHeader);
}

Value Vm::ConcatStrings(Value a, Value b) {
  // A large string whose bytes end the large area is extended in place: the
  // result shares its bytes and only b's are appended, so building a string
  // piece by piece costs the pieces, not a copy of the whole per piece.
  if (LargeAtEnd(a) >= 0) {
    std::string tail;
    AppendText(b, tail);
    const std::array<Value, 2> keep{a, b};
    if (auto extended = ExtendLargeAtEnd(a, tail, keep)) return *extended;
  }
  // The common join, a short or medium text and another or a small int,
  // is assembled on the stack: no temporary strings.
  {
    char joined[kMediumMax];
    std::size_t n = 0;
    if (AppendSmallText(a, joined, n) && AppendSmallText(b, joined, n)) {
      if (n == 0) return kEmptyString;
      return EncodeJoined(std::string_view(joined, n), kLargeStringHeader);
    }
  }
  if (IsStringValue(a) && IsStringValue(b)) {
    char abuf[kShortMax];
    char bbuf[kShortMax];
    auto as = Bytes(a, false, abuf);
    auto bs = Bytes(b, false, bbuf);
    // The operands may lie in the area about to grow: copy them first.
    std::string joined;
    joined.reserve(as->size() + bs->size());
    joined.append(*as).append(*bs);
    if (joined.empty()) return kEmptyString;
    return EncodeJoined(joined, kLargeStringHeader);
  }
  // A number's text joined to a string is a new text too: stored, not
  // interned (interning waits for the text to become a map key).
  return EncodeJoined(ValueText(a) + ValueText(b), kLargeStringHeader);
}

std::optional<Value> Vm::JoinStringArray(Value array, Value separator) {
  if (!IsHandle(array)) return std::nullopt;
  Handle h = ResolveHandle(DecodeHandle(array));
  if (h == kNoHandle || !IsArray(h) || !IsStringValue(separator)) return std::nullopt;
  std::string sep = DecodeString(separator);
  std::string joined;
  std::int64_t n = ArrayLength(h);
  for (std::int64_t i = 0; i < n; ++i) {
    Value e = GetArrayElement(h, i);
    if (!IsStringValue(e)) return std::nullopt;
    if (i > 0) joined += sep;
    joined += DecodeString(e);
  }
  return EncodeJoined(joined, kLargeStringHeader);
}

}  // namespace zarvo::internal::script::vm
