// Packing a chunk: the binary value codec, then the gateway's gzip rule
// (wendrel::gateway::PackText).
#include "pkg/actor/agent/session/packed_chunk.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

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

// The bytes are shared by every chunk made from one packing.
template <class T>
class PackedChunk final : public ListChunk<T> {
 public:
  explicit PackedChunk(std::shared_ptr<const wendrel::gateway::PackedText> packed)
      : ListChunk<T>(typename ListChunk<T>::PackedTag{}), packed_(std::move(packed)) {}
  bool Packed() const override { return true; }
  std::shared_ptr<const ListChunk<T>> Repacked() const override { return std::make_shared<const PackedChunk>(packed_); }

 private:
  std::vector<T> Unpack() const override {
    zarvo::base::Result<std::string> data = wendrel::gateway::UnpackText(packed_->bytes, packed_->size);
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

  const std::shared_ptr<const wendrel::gateway::PackedText> packed_;
};

template <class T>
std::shared_ptr<const ListChunk<T>> Pack(const std::vector<T>& items) {
  std::optional<std::string> data = Encode(items);
  if (!data) return nullptr;
  // Kept only when it reads back as the same items: the codec's bytes of
  // what it reads are the bytes it was given.
  std::optional<std::vector<T>> back = Decode<T>(*data);
  if (!back) return nullptr;
  std::optional<std::string> again = Encode(*back);
  if (!again || *again != *data) return nullptr;
  wendrel::gateway::PackedText packed = wendrel::gateway::PackText(*data);
  packed.bytes.shrink_to_fit();
  return std::make_shared<const PackedChunk<T>>(
      std::make_shared<const wendrel::gateway::PackedText>(std::move(packed)));
}

}  // namespace

std::shared_ptr<const ListChunk<domain::Step>> PackStepChunk(const std::vector<domain::Step>& items) {
  return Pack(items);
}

std::shared_ptr<const ListChunk<domain::Turn>> PackTurnChunk(const std::vector<domain::Turn>& items) {
  return Pack(items);
}

}  // namespace quillnest::agent::session
