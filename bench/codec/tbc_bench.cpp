// The binary value codec on the hot path of every call: encoding and decoding
// a typical nested message, side by side with msgpack-cxx writing the same
// shape as maps keyed by field name.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/binary_codec.h"

namespace bench {

struct Owner {
  std::string name;
  std::int64_t id = 0;
  bool active = false;
  MSGPACK_DEFINE_MAP(name, id, active)
};
ZARVO_RECORD(Owner, "bench", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(id, "ID", R"(json:"id")"),
             ZARVO_FIELD(active, "Active", R"(json:"active")"));

struct Message {
  std::string title;
  std::int64_t count = 0;
  double score = 0;
  bool done = false;
  std::vector<std::string> tags;
  Owner owner;
  MSGPACK_DEFINE_MAP(title, count, score, done, tags, owner)
};
ZARVO_RECORD(Message, "bench", ZARVO_FIELD(title, "Title", R"(json:"title")"),
             ZARVO_FIELD(count, "Count", R"(json:"count")"), ZARVO_FIELD(score, "Score", R"(json:"score")"),
             ZARVO_FIELD(done, "Done", R"(json:"done")"), ZARVO_FIELD(tags, "Tags", R"(json:"tags")"),
             ZARVO_FIELD(owner, "Owner", R"(json:"owner")"));

}  // namespace bench

namespace {

using zarvo::transport::BinaryCodec;
using zarvo::transport::View;

bench::Message Sample() {
  bench::Message m;
  m.title = "refactor the planner";
  m.count = 1234567;
  m.score = 0.875;
  m.done = true;
  m.tags = {"alpha", "beta", "gamma", "delta", "epsilon"};
  m.owner = {"agent-7", 42, true};
  return m;
}

// A message at the top of a frame carries its class id: fields go by index.
// Without one they go by name, as records nested in other records do.
zarvo::schema::TypeDesc Desc(std::uint64_t class_id) {
  zarvo::schema::TypeDesc d;
  d.kind = "struct";
  d.name = "Message";
  d.class_id = class_id;
  return d;
}

const BinaryCodec kCodec;

void BM_TBCEncode(benchmark::State& state) {
  const bench::Message m = Sample();
  const auto desc = Desc(static_cast<std::uint64_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto view = kCodec.Encode(desc, {}, m);
    bytes = view->data.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TBCEncode)->ArgName("class_id")->Arg(130)->Arg(0);

void BM_TBCDecodeInto(benchmark::State& state) {
  const auto view = kCodec.Encode(Desc(static_cast<std::uint64_t>(state.range(0))), {}, Sample());
  bench::Message out;
  for (auto _ : state) {
    auto st = kCodec.DecodeInto(*view, out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TBCDecodeInto)->ArgName("class_id")->Arg(130)->Arg(0);

// Untyped: a dynamic map, as a peer without the native type sees it.
void BM_TBCDecodeUntyped(benchmark::State& state) {
  const auto view = kCodec.Encode(Desc(0), {}, Sample());
  for (auto _ : state) {
    auto value = kCodec.Decode(*view);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_TBCDecodeUntyped);

void BM_MsgpackEncode(benchmark::State& state) {
  const bench::Message m = Sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    msgpack::sbuffer buf;
    msgpack::pack(buf, m);
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MsgpackEncode);

void BM_MsgpackDecode(benchmark::State& state) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, Sample());
  bench::Message out;
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    oh.get().convert(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MsgpackDecode);

}  // namespace
