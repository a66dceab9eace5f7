// The window of recent usage records, its full chunks packed.
#include "pkg/actor/aistats/store/recent_window.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillnest::aistats {

namespace {

// Packing names every field: a field added to the record must be packed
// here too, and these fail the build until it is.
static_assert(sizeof(domain::AIStatsRecord) == 720, "pack and unpack every field of AIStatsRecord");
static_assert(sizeof(domain::UsageData) == 104, "UsageData is packed whole");
static_assert(std::is_trivially_copyable_v<domain::UsageData>, "UsageData is packed whole");

// A text as its length (a LEB128 varint) and its bytes; numbers as their
// bytes. The block is only ever read by this process.
void PutSize(std::string& out, std::size_t n) {
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n != 0);
}

void PutText(std::string& out, const std::string& s) {
  PutSize(out, s.size());
  out.append(s);
}

template <class T>
void PutRaw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The record's texts in the order they are packed, each with where
// RecordView reads it (none for the texts the reads do not look at).
struct TextField {
  std::string domain::AIStatsRecord::*record;
  std::string_view RecordView::*view;
};
using R = domain::AIStatsRecord;
constexpr TextField kTexts[] = {
    {&R::ID, nullptr},
    {&R::WorkspaceID, &RecordView::WorkspaceID},
    {&R::ProjectID, &RecordView::ProjectID},
    {&R::AgentID, &RecordView::AgentID},
    {&R::SessionID, &RecordView::SessionID},
    {&R::TurnID, nullptr},
    {&R::RequestID, nullptr},
    {&R::Provider, &RecordView::Provider},
    {&R::Model, &RecordView::Model},
    {&R::ResponseModel, nullptr},
    {&R::ResponseID, nullptr},
    {&R::ClientRequestID, nullptr},
    {&R::StopReason, &RecordView::StopReason},
    {&R::ErrorCode, nullptr},
    {&R::ErrorMessage, &RecordView::ErrorMessage},
    {&R::StartedAt, nullptr},
    {&R::CompletedAt, &RecordView::CompletedAt},
};

void Pack(std::string& out, const domain::AIStatsRecord& r) {
  for (const TextField& f : kTexts) PutText(out, r.*f.record);
  PutRaw(out, r.LatencyMs);
  PutRaw(out, r.FirstTokenMs);
  out.push_back(r.Usage ? 1 : 0);
  if (r.Usage) PutRaw(out, *r.Usage);
  PutSize(out, r.Tags.size());
  for (const auto& [k, v] : r.Tags) {
    PutText(out, k);
    PutText(out, v);
  }
}

// Reads what Pack wrote, in the same order: a record in place or whole.
class Unpacker {
 public:
  explicit Unpacker(const char* p) : p_(p) {}
  const char* At() const { return p_; }

  // The record's fields as RecordView reads them; moves past the record.
  RecordView View() {
    RecordView v;
    for (const TextField& f : kTexts) {
      const std::string_view text = Text();
      if (f.view != nullptr) v.*f.view = text;
    }
    Raw(v.LatencyMs);
    std::int64_t first_token = 0;
    Raw(first_token);
    if (*p_++ != 0) Raw(v.Usage.emplace());
    for (std::size_t n = Size(); n > 0; --n) {
      Text();
      Text();
    }
    return v;
  }

  void Record(domain::AIStatsRecord& r) {
    for (const TextField& f : kTexts) r.*f.record = Text();
    Raw(r.LatencyMs);
    Raw(r.FirstTokenMs);
    if (*p_++ != 0) Raw(r.Usage.emplace());
    for (std::size_t n = Size(); n > 0; --n) {
      std::string k(Text());
      r.Tags.emplace_hint(r.Tags.end(), std::move(k), Text());
    }
  }

 private:
  std::size_t Size() {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<std::uint8_t>(*p_++);
      n |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  std::string_view Text() {
    const std::size_t n = Size();
    const std::string_view s(p_, n);
    p_ += n;
    return s;
  }
  template <class T>
  void Raw(T& v) {
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
  }

  const char* p_;
};

}  // namespace

domain::AIStatsRecord RecentWindow::Item::Whole() const {
  if (record_ != nullptr) return *record_;
  domain::AIStatsRecord out;
  if (packed_ != nullptr) Unpacker(packed_).Record(out);
  return out;
}

std::vector<RecentWindow::Item> RecentWindow::ChunkView::Items() const {
  std::vector<Item> out(length);
  if (chunk) {
    for (std::size_t i = 0; i < length; ++i) {
      out[i].fields = RecordView::Of((*chunk)[i]);
      out[i].record_ = &(*chunk)[i];
    }
  } else if (packed) {
    Unpacker in(packed->bytes.data());
    for (Item& item : out) {
      item.packed_ = in.At();
      item.fields = in.View();
    }
  }
  return out;
}

std::string RecentWindow::ChunkView::FirstCompletedAt() const {
  if (chunk) return (*chunk)[0].CompletedAt;
  return std::string(Unpacker(packed->bytes.data()).View().CompletedAt);
}

void RecentWindow::Append(const domain::AIStatsRecord& record) {
  if (chunks_.empty() || !chunks_.back().open) {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kWindowChunk);  // never reallocated, so readers' views stay valid
    chunks_.push_back(Held{std::move(chunk), nullptr});
  }
  Held& last = chunks_.back();
  last.open->push_back(record);
  ++n_;
  if (last.open->size() == kWindowChunk) {
    // Full: packed, while the views taken of it keep its records.
    auto packed = std::make_shared<PackedChunk>();
    for (const domain::AIStatsRecord& r : *last.open) Pack(packed->bytes, r);
    packed->bytes.shrink_to_fit();
    last.packed = std::move(packed);
    last.open.reset();
  }
  while (n_ > kWindowMax && chunks_.size() >= 2) {
    n_ -= chunks_.front().Size();
    chunks_.erase(chunks_.begin());
  }
}

std::vector<RecentWindow::ChunkView> RecentWindow::View() const {
  std::vector<ChunkView> out;
  out.reserve(chunks_.size());
  for (const Held& c : chunks_) out.push_back({c.open, c.packed, c.Size()});
  return out;
}

}  // namespace quillnest::aistats
