// The canonical package hash over framed fields, streamed into one digest.
#include "pkg/actor/appmanager/packages/hash.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {

namespace zb = zarvo::base;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the high four bits of each byte before the low four, so 0xba becomes "ba" and the 32
// bytes of a SHA-256 become 64 digits.
std::string HexOf(const unsigned char* data, unsigned int n) {
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

// One SHA-256 fed frame by frame.
class FrameDigest {
 public:
  FrameDigest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // A failed allocation or initialisation is remembered in ok_ instead of being raised here;
    // callers can feed frames regardless and learn of it from Hex().
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Frame(std::string_view bytes) {
    std::array<unsigned char, 8> len{};
    std::uint64_t n = bytes.size();
    // Fills the length from the last byte backwards, which gives big-endian order on any host: a
    // 24-byte field yields seven zero bytes and then 0x18.
    for (int i = 7; i >= 0; --i) {
      len[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    // Once ok_ is false the && stops further OpenSSL calls, so a null context is never passed on
    // and an early failure cannot be masked by a later success.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), len.data(), len.size()) == 1;
    // An empty field still contributes its eight zero length bytes, so it keeps its place in the
    // stream; the second update is skipped because an empty view may have a null data pointer.
    if (!bytes.empty()) ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // A digest that goes on from the frames fed so far.
  FrameDigest Fork() const {
    FrameDigest out;
    // The copy needs an allocated destination, so out.ok_ is tested first. It replaces the fresh
    // state of `out` with the frames fed so far, after which the two digests advance
    // independently.
    out.ok_ = ok_ && out.ok_ && EVP_MD_CTX_copy_ex(out.ctx_.get(), ctx_.get()) == 1;
    return out;
  }
  zb::Result<std::string> Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising ends the context, so Hex() is the last call on a digest; more frames would need a
    // new initialisation. A failure in any earlier step surfaces here.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return zb::Fail("canonical package hash: digest failed");
    return HexOf(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Maps ASCII letters alone, without consulting the locale, so the digits of a hash fold the same
// way on every machine.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Failure gives an empty string, which cannot be confused with a digest because success gives 64
  // digits.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return HexOf(md, n);
}

namespace {

constexpr std::string_view kNull = "null";

// The frames every form shares, up to the descriptors: the tag, the
// manifest, the entry module, the modules and the assets.
zb::Status FeedContent(FrameDigest& d, const domain::AppManifest& manifest, std::string_view entry_module,
                       const ModuleMap& modules, const AssetMap& assets) {
  // The manifest is serialised before the first frame is fed, so a failure here leaves the digest
  // as it was.
  zb::Result<std::string> manifest_json = zarvo::transport::MarshalJSON(manifest);
  if (!manifest_json) {
    return zb::Fail(zb::Wrapf(manifest_json.error(), "canonical package manifest: {}", manifest_json.error().Text()));
  }
  d.Frame(kPackageHashTag);
  d.Frame(*manifest_json);
  d.Frame(entry_module);
  // std::map orders its keys bytewise, as the stream requires.
  for (const auto& [name, source] : modules) {
    d.Frame(name);
    d.Frame(source);
  }
  for (const auto& [name, content] : assets) {
    d.Frame(name);
    d.Frame(content.str());
  }
  return {};
}

zb::Result<std::string> AbiJSON(const domain::PluginAbi* abi) {
  if (!abi) return std::string(kNull);
  zb::Result<std::string> j = zarvo::transport::MarshalJSON(*abi);
  if (!j) return zb::Fail(zb::Wrapf(j.error(), "canonical package ABI: {}", j.error().Text()));
  return j;
}

// Feeds the three closing frames and finalises, so `d` is used up afterwards; anything that needs
// the shared content state must fork it before this call.
zb::Result<std::string> Finish(FrameDigest& d, std::string_view descriptors_json, std::string_view abi_json,
                               std::string_view artifact_hash) {
  d.Frame(descriptors_json);
  d.Frame(abi_json);
  d.Frame(Lower(artifact_hash));
  return d.Hex();
}

}  // namespace

zb::Result<std::string> CanonicalPackageHash(const domain::AppManifest& manifest, std::string_view entry_module,
                                             const ModuleMap& modules, const AssetMap& assets,
                                             const DescriptorMap* descriptors, const domain::PluginAbi* abi,
                                             std::string_view artifact_hash) {
  // Starts as the text for a null pointer. A pointer to an empty map is a different input: it is
  // serialised below and gives another hash.
  std::string descriptors_json(kNull);
  if (descriptors) {
    zb::Result<std::string> j = zarvo::transport::MarshalJSON(*descriptors);
    if (!j) return zb::Fail(zb::Wrapf(j.error(), "canonical package schema descriptors: {}", j.error().Text()));
    descriptors_json = std::move(*j);
  }
  zb::Result<std::string> abi_json = AbiJSON(abi);
  if (!abi_json) return zb::Fail(abi_json.error());
  FrameDigest d;
  if (zb::Status st = FeedContent(d, manifest, entry_module, modules, assets); !st) return zb::Fail(st.error());
  return Finish(d, descriptors_json, *abi_json, artifact_hash);
}

zb::Result<HashForms> CanonicalPackageHashForms(const domain::AppManifest& manifest, std::string_view entry_module,
                                                const ModuleMap& modules, const AssetMap& assets,
                                                const domain::PluginAbi* abi, std::string_view artifact_hash) {
  // Serialising a real empty map, rather than writing its text here, gives the same bytes that
  // CanonicalPackageHash produces when it is handed an empty map.
  zb::Result<std::string> empty_json = zarvo::transport::MarshalJSON(DescriptorMap{});
  if (!empty_json) return zb::Fail(empty_json.error());
  zb::Result<std::string> abi_json = AbiJSON(abi);
  if (!abi_json) return zb::Fail(abi_json.error());
  FrameDigest d;
  if (zb::Status st = FeedContent(d, manifest, entry_module, modules, assets); !st) return zb::Fail(st.error());
  // The fork has to come before the first Finish, which adds the descriptors frame to `d` and
  // closes it. From here the two digests differ in that one frame.
  FrameDigest with_empty = d.Fork();
  zb::Result<std::string> without = Finish(d, kNull, *abi_json, artifact_hash);
  if (!without) return zb::Fail(without.error());
  zb::Result<std::string> empty = Finish(with_empty, *empty_json, *abi_json, artifact_hash);
  if (!empty) return zb::Fail(empty.error());
  return HashForms{std::move(*without), std::move(*empty)};
}

}  // namespace quillnest::appmanager::packages
