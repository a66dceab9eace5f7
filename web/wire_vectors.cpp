// Shared test vectors for the page's own codecs of the binary value format
// and the wire frame, written and checked by the program's codecs.
//
//   wire_vectors write FILE   the program's encodings of a table of values
//                             and frames, as hex, for the page's tests to
//                             decode and to match byte for byte
//   wire_vectors check FILE   the page's encodings of the same table (the
//                             page's tests write them), decoded here and
//                             encoded again: each must give the program's
//                             own bytes
//
// FILE holds one case a line: "value NAME HEX" or "frame NAME HEX".
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/gateway/wire_frame.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/codec.h"

namespace {

namespace zt = zarvo::transport;
namespace zs = zarvo::schema;
namespace gw = wendrel::gateway;

using Any = zs::Any;

zs::TypeDesc AnyDesc() {
  zs::TypeDesc d;
  d.kind = "any";
  d.name = "any";
  return d;
}

// The values, named as the page's test names its own copies of them.
std::vector<std::pair<std::string, Any>> Values() {
  zt::AnyMap record{
      {"Items",
       Any(zt::AnyList{Any(zt::AnyMap{
           {"Name", Any(std::string("a"))}, {"N", Any(std::int64_t{3})}, {"Ok", Any(true)}, {"None", Any()}})})},
      {"Text", Any(std::string("h\xc3\xa9 \xe4\xb8\xad"))}};
  return {
      {"true", Any(true)},
      {"int", Any(std::int64_t{-2})},
      {"big", Any(std::int64_t{1} << 60)},
      {"float", Any(1.5)},
      {"text", Any(std::string("h\xc3\xa9"))},
      {"long-text", Any(std::string(200, 'x'))},
      {"list", Any(zt::AnyList{Any(std::int64_t{1}), Any(std::string("a"))})},
      {"map", Any(zt::AnyMap{{"b", Any(true)}, {"a", Any()}})},
      {"record", Any(record)},
      // A text that starts with a byte-order mark keeps it.
      {"bom-text", Any(std::string("\xef\xbb\xbf"
                                   "a"))},
  };
}

std::vector<std::pair<std::string, gw::WireFrame>> Frames() {
  gw::WireFrame invoke;
  invoke.flags = gw::Flags::Of(gw::PayloadEncoding::kBinary, gw::PayloadCompression::kNone);
  invoke.type = gw::FrameType::kInvoke;
  invoke.cor_id = 7;
  invoke.seq = 2;
  invoke.trans_id = 1;
  invoke.call_id = "a.b";
  invoke.sub_id = "s";
  invoke.target = "t";
  invoke.from = "me";
  invoke.payload = std::string("TBC\x03\x00", 5);
  invoke.headers = {{"z", "1"}, {"a", "2"}};
  gw::WireFrame error;
  error.type = gw::FrameType::kError;
  error.cor_id = 1ull << 40;
  error.error_msg = "nosuch.call: call not found";
  // Header names with and without a leading byte-order mark are two.
  gw::WireFrame marked;
  marked.type = gw::FrameType::kReply;
  marked.cor_id = 3;
  marked.headers = {{"a", "1"},
                    {"\xef\xbb\xbf"
                     "a",
                     "\xef\xbb\xbf"
                     "2"}};
  return {{"invoke", invoke}, {"error", error}, {"bom-headers", marked}};
}

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool Unhex(std::string_view h, std::string& out) {
  if (h.size() % 2) return false;
  auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int hi = v(h[i]), lo = v(h[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

const zt::BinaryCodec kCodec;

bool EncodeValue(const Any& v, std::string& out) {
  auto view = kCodec.Encode(AnyDesc(), {}, v);
  if (!view) {
    std::fprintf(stderr, "wire_vectors: %s\n", view.error().Text().c_str());
    return false;
  }
  out = view->data;
  return true;
}

int Write(const std::string& path) {
  std::ofstream f(path);
  for (const auto& [name, v] : Values()) {
    std::string bytes;
    if (!EncodeValue(v, bytes)) {
      std::fprintf(stderr, "wire_vectors: cannot encode %s\n", name.c_str());
      return 1;
    }
    f << "value " << name << " " << Hex(bytes) << "\n";
  }
  for (const auto& [name, fr] : Frames()) {
    std::string bytes;
    gw::MarshalWireFrameTo(bytes, fr);
    f << "frame " << name << " " << Hex(bytes) << "\n";
  }
  return f ? 0 : 1;
}

int Check(const std::string& path) {
  std::map<std::string, std::string> want;
  for (const auto& [name, v] : Values()) EncodeValue(v, want["value " + name]);
  for (const auto& [name, fr] : Frames()) gw::MarshalWireFrameTo(want["frame " + name], fr);
  std::ifstream f(path);
  std::string kind, name, hex;
  int failures = 0;
  std::size_t seen = 0;
  while (f >> kind >> name >> hex) {
    ++seen;
    const std::string key = kind + " " + name;
    std::string bytes;
    if (!want.contains(key) || !Unhex(hex, bytes)) {
      std::fprintf(stderr, "FAIL %s: unknown case or bad hex\n", key.c_str());
      ++failures;
      continue;
    }
    std::string again;
    if (kind == "value") {
      zt::View view;
      view.schema = AnyDesc();
      view.data = bytes;
      auto got = kCodec.Decode(view);
      if (!got || !EncodeValue(*got, again)) {
        std::fprintf(stderr, "FAIL %s: the program cannot read it: %s\n", key.c_str(),
                     got ? "re-encode failed" : got.error().Text().c_str());
        ++failures;
        continue;
      }
    } else {
      auto got = gw::UnmarshalWireFrame(bytes);
      if (!got) {
        std::fprintf(stderr, "FAIL %s: the program cannot read it: %s\n", key.c_str(), got.error().Text().c_str());
        ++failures;
        continue;
      }
      gw::MarshalWireFrameTo(again, *got);
    }
    if (bytes != want[key] || again != want[key]) {
      std::fprintf(stderr, "FAIL %s: page %s, program %s, read back %s\n", key.c_str(), hex.c_str(),
                   Hex(want[key]).c_str(), Hex(again).c_str());
      ++failures;
    }
  }
  if (seen != want.size()) {
    std::fprintf(stderr, "FAIL: %zu cases from the page, %zu here\n", seen, want.size());
    ++failures;
  }
  std::printf("%zu cases, %d failed\n", seen, failures);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wire_vectors write|check FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write") return Write(argv[2]);
  if (mode == "check") return Check(argv[2]);
  std::fprintf(stderr, "usage: wire_vectors write|check FILE\n");
  return 2;
}
