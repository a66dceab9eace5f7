// Packing a chunk: the binary value codec, then the gateway's gzip rule.
#include "pkg/actor/agent/session/packed_chunk.h"

#include <cstdint>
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

// The codec's bytes, kept gzip-compressed when that is shorter.
struct PackedBytes {
  std::string bytes;
  std::size_t size = 0;  // the codec's bytes when compressed; 0: `bytes` are those
};

std::optional<std::string> CodecBytes(const PackedBytes& p) {
  if (p.size == 0) return p.bytes;
  zarvo::base::Result<std::string> text = wendrel::gateway::Decompress(p.bytes, 1, p.size);
  if (!text || text->size() != p.size) return std::nullopt;
  return *std::move(text);
}

// The bytes are shared by every chunk made from one packing.
template <class T>
class PackedChunk final : public ListChunk<T> {
 public:
  explicit PackedChunk(std::shared_ptr<const PackedBytes> packed)
      : ListChunk<T>(typename ListChunk<T>::PackedTag{}), packed_(std::move(packed)) {}
  bool Packed() const override { return true; }
  std::shared_ptr<const ListChunk<T>> Repacked() const override { return std::make_shared<const PackedChunk>(packed_); }

 private:
  std::vector<T> Unpack() const override {
    std::optional<std::string> data = CodecBytes(*packed_);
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

  const std::shared_ptr<const PackedBytes> packed_;
};

template <class T>
std::shared_ptr<const ListChunk<T>> Pack(const std::vector<T>& items) {
  std::optional<std::string> data = Encode(items);
  if (!data) return nullptr;
  // Kept only when it reads back as the same items: the codec's bytes of
  // what it reads are the bytes it was given.
  std::optional<std::vector<T>> back = Decode<T>(*data);
  if (!back || back->size() != items.size()) return nullptr;
  std::optional<std::string> again = Encode(*back);
  if (!again || *again != *data) return nullptr;
  PackedBytes packed;
  zarvo::base::Result<wendrel::gateway::CompressedPayload> gz = wendrel::gateway::Compress(*data);
  if (gz && gz->compressed) {
    packed.bytes = std::move(gz->bytes);
    packed.size = data->size();
  } else {
    packed.bytes = *std::move(data);
  }
  packed.bytes.shrink_to_fit();
  return std::make_shared<const PackedChunk<T>>(std::make_shared<const PackedBytes>(std::move(packed)));
}

}  // namespace

std::shared_ptr<const ListChunk<domain::Step>> PackStepChunk(const std::vector<domain::Step>& items) {
  return Pack(items);
}

std::shared_ptr<const ListChunk<domain::Turn>> PackTurnChunk(const std::vector<domain::Turn>& items) {
  return Pack(items);
}

}  // namespace quillnest::agent::session
