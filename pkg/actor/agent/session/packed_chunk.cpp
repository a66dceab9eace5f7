// Packing a chunk: the binary value codec, then the gateway's gzip rule
// (wendrel::gateway::PackText).
#include "pkg/actor/agent/session/packed_chunk.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "pkg/domain/step_fold.h"
#include "wendrel/gateway/compression.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/binary_codec.h"

namespace quillnest::agent::session {

namespace {

namespace zt = zarvo::transport;
namespace zs = zarvo::schema;

// The descriptor of a list of T, described once.
template <class T>
const zs::TypeDesc* ListDesc() {
  static const std::optional<zs::TypeDesc> desc = []() -> std::optional<zs::TypeDesc> {
    zarvo::base::Result<zs::TypeDesc> d = zs::DescribeReflectType<std::vector<T>>();
    if (!d) return std::nullopt;
    return *std::move(d);
  }();
  return desc ? &*desc : nullptr;
}

template <class T>
std::optional<std::string> Encode(const std::vector<T>& items) {
  const zs::TypeDesc* desc = ListDesc<T>();
  if (desc == nullptr) return std::nullopt;
  zarvo::base::Result<zt::View> view = zt::BinaryCodec().Encode(*desc, {}, zt::ConstValueRef::Of(items));
  if (!view) return std::nullopt;
  return std::move(view->data);
}

template <class T>
std::optional<std::vector<T>> Decode(std::string data) {
  zt::View view;
  view.schema = *ListDesc<T>();
  view.data = std::move(data);
  std::vector<T> items;
  // The bytes are the program's own, checked when packed: no budget.
  const zt::BinaryCodec codec(std::numeric_limits<std::size_t>::max());
  if (zarvo::base::Status st = codec.DecodeInto(view, zt::ValueRef::Of(items)); !st) return std::nullopt;
  return items;
}

// The outlines of a packed chunk of steps: the distinct turn ids, and for
// each step the index of its turn and its flags, a bit each.
struct StepOutlines {
  std::vector<std::string> turns;
  std::vector<std::uint8_t> turn_of;
  std::vector<std::uint8_t> flags;
};

// The flags of a StepOutline, in the order of their bits.
constexpr bool StepOutline::*kStepFlags[] = {
    &StepOutline::discarded, &StepOutline::has_content, &StepOutline::turn_start,      &StepOutline::user_inject,
    &StepOutline::user_role, &StepOutline::goal_submit, &StepOutline::workflow_submit, &StepOutline::screenshot,
};
static_assert(std::size(kStepFlags) <= 8);

std::uint8_t FlagBits(const StepOutline& o) {
  std::uint8_t bits = 0;
  for (std::size_t b = 0; b < std::size(kStepFlags); ++b) {
    if (o.*kStepFlags[b]) bits |= static_cast<std::uint8_t>(1u << b);
  }
  return bits;
}

StepOutline FromFlagBits(std::uint8_t bits, std::string_view turn_id) {
  StepOutline o;
  o.turn_id = turn_id;
  for (std::size_t b = 0; b < std::size(kStepFlags); ++b) o.*kStepFlags[b] = (bits >> b) & 1u;
  return o;
}

// The outlines of a packed chunk of turn records: each one's id and role.
struct TurnOutlines {
  std::vector<std::string> ids;
  std::vector<std::string> roles;
};

template <class T>
struct OutlinesFor;
template <>
struct OutlinesFor<domain::Step> {
  using type = StepOutlines;
};
template <>
struct OutlinesFor<domain::Turn> {
  using type = TurnOutlines;
};

// What one packing made: its bytes and its items' outlines. Shared by every
// chunk made from it.
template <class T>
struct Packing {
  wendrel::gateway::PackedText text;
  typename OutlinesFor<T>::type outlines;
  bool at_rest = true;  // made once the program rested
};

template <class T>
class PackedChunk final : public ListChunk<T> {
 public:
  explicit PackedChunk(std::shared_ptr<const Packing<T>> packed)
      : ListChunk<T>(typename ListChunk<T>::PackedTag{}), packed_(std::move(packed)) {}
  bool Packed() const override { return true; }
  std::shared_ptr<const ListChunk<T>> Repacked() const override { return std::make_shared<const PackedChunk>(packed_); }
  const Packing<T>& GetPacking() const { return *packed_; }

 private:
  std::vector<T> Unpack() const override {
    zarvo::base::Result<std::string> data = wendrel::gateway::UnpackText(packed_->text.bytes, packed_->text.size);
    std::optional<std::vector<T>> items = data ? Decode<T>(*std::move(data)) : std::nullopt;
    // Packing read these bytes back before it kept them, so they cannot
    // fail now unless memory was overwritten: going on would show a
    // history with a hole in it.
    if (!items) {
      std::fputs("session: a packed chunk of the history does not read back\n", stderr);
      std::abort();
    }
    return *std::move(items);
  }

  const std::shared_ptr<const Packing<T>> packed_;
};

StepOutlines OutlinesOf(const std::vector<domain::Step>& items) {
  StepOutlines out;
  out.turn_of.reserve(items.size());
  out.flags.reserve(items.size());
  for (const domain::Step& step : items) {
    auto turn = std::find(out.turns.begin(), out.turns.end(), step.TurnID);
    if (turn == out.turns.end()) turn = out.turns.insert(out.turns.end(), step.TurnID);
    out.turn_of.push_back(static_cast<std::uint8_t>(turn - out.turns.begin()));
    out.flags.push_back(FlagBits(OutlineOf(step)));
  }
  return out;
}

TurnOutlines OutlinesOf(const std::vector<domain::Turn>& items) {
  TurnOutlines out;
  out.ids.reserve(items.size());
  out.roles.reserve(items.size());
  for (const domain::Turn& turn : items) {
    out.ids.push_back(turn.ID);
    out.roles.push_back(turn.Role);
  }
  return out;
}

template <class T>
std::shared_ptr<const ListChunk<T>> Pack(const std::vector<T>& items, bool at_rest) {
  // A chunk holds at most kListChunk items, so a turn's index fits a byte.
  static_assert(zarvo::base::kListChunk <= 256);
  std::optional<std::string> data = Encode(items);
  if (!data) return nullptr;
  // Kept only when it reads back as the same items: the codec's bytes of
  // what it reads are the bytes it was given.
  std::optional<std::vector<T>> back = Decode<T>(*data);
  if (!back) return nullptr;
  std::optional<std::string> again = Encode(*back);
  if (!again || *again != *data) return nullptr;
  auto packing = std::make_shared<Packing<T>>();
  packing->text = wendrel::gateway::PackText(*data);
  packing->text.bytes.shrink_to_fit();
  packing->outlines = OutlinesOf(items);
  packing->at_rest = at_rest;
  return std::make_shared<const PackedChunk<T>>(std::move(packing));
}

template <class T>
std::shared_ptr<const ListChunk<T>> PackChunkAtRest(const ListChunk<T>& chunk) {
  if (!chunk.Packed()) return Pack(chunk.Items(), true);
  const auto* packed = dynamic_cast<const PackedChunk<T>*>(&chunk);
  if (packed != nullptr && !packed->GetPacking().at_rest) {
    auto copy = std::make_shared<Packing<T>>(packed->GetPacking());
    copy->at_rest = true;
    return std::make_shared<const PackedChunk<T>>(std::move(copy));
  }
  return chunk.Unpacked() ? chunk.Repacked() : nullptr;
}

}  // namespace

std::shared_ptr<const ListChunk<domain::Step>> PackStepChunk(const std::vector<domain::Step>& items) {
  return Pack(items, true);
}

std::shared_ptr<const ListChunk<domain::Turn>> PackTurnChunk(const std::vector<domain::Turn>& items) {
  return Pack(items, true);
}

std::shared_ptr<const ListChunk<domain::Step>> PackWorkingStepChunk(const std::vector<domain::Step>& items) {
  return Pack(items, false);
}

std::shared_ptr<const ListChunk<domain::Turn>> PackWorkingTurnChunk(const std::vector<domain::Turn>& items) {
  return Pack(items, false);
}

std::shared_ptr<const ListChunk<domain::Step>> PackAtRest(const ListChunk<domain::Step>& chunk) {
  return PackChunkAtRest(chunk);
}

std::shared_ptr<const ListChunk<domain::Turn>> PackAtRest(const ListChunk<domain::Turn>& chunk) {
  return PackChunkAtRest(chunk);
}

StepOutline OutlineOf(const domain::Step& step) {
  StepOutline o;
  o.turn_id = step.TurnID;
  o.discarded = step.Discarded;
  o.has_content = step.Type != domain::kStepTypeReasoning && !step.Content.empty();
  o.turn_start = step.Type == "turn_start";
  o.user_inject = step.Type == "user_inject";
  o.user_role = step.Role == "user";
  o.goal_submit = step.Meta == "goal_submit";
  o.workflow_submit = step.Meta == "workflow_submit";
  o.screenshot = step.Meta == "screenshot";
  return o;
}

namespace {

template <class T>
const typename OutlinesFor<T>::type* PackedOutlines(const ListChunk<T>& chunk) {
  if (!chunk.Packed()) return nullptr;
  const auto* packed = dynamic_cast<const PackedChunk<T>*>(&chunk);
  return packed != nullptr ? &packed->GetPacking().outlines : nullptr;
}

}  // namespace

StepOutline OutlineAt(const ListChunk<domain::Step>& chunk, std::size_t k) {
  const StepOutlines* outlines = PackedOutlines(chunk);
  if (outlines == nullptr) return OutlineOf(chunk.Items()[k]);
  return FromFlagBits(outlines->flags[k], outlines->turns[outlines->turn_of[k]]);
}

bool MayHoldTurn(const ListChunk<domain::Step>& chunk, std::string_view turn_id) {
  const StepOutlines* outlines = PackedOutlines(chunk);
  if (outlines == nullptr) return true;
  return std::find(outlines->turns.begin(), outlines->turns.end(), turn_id) != outlines->turns.end();
}

TurnOutline OutlineAt(const ListChunk<domain::Turn>& chunk, std::size_t k) {
  if (const TurnOutlines* outlines = PackedOutlines(chunk)) return {outlines->ids[k], outlines->roles[k]};
  const domain::Turn& turn = chunk.Items()[k];
  return {turn.ID, turn.Role};
}

}  // namespace quillnest::agent::session
