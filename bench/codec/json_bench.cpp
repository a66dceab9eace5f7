// The JSON codec on the hot path of JSON frames: encoding and decoding a
// typical nested message, through the codec (descriptor check and view
// included) and through the bare engine, side by side with Boost.JSON
// converting the same shape to and from its document (value_from plus
// serialize, parse plus value_to). Two faster references mark what is
// reachable: RapidJSON's writer producing the same text by hand-written
// calls, and simdjson's on-demand reader filling the same struct. Each is
// left out when its library is missing.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#if QN_BENCH_WITH_RAPIDJSON
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif
#if QN_BENCH_WITH_SIMDJSON
#include <simdjson.h>
#endif

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/json_codec.h"

namespace json_bench {

// Times one fixed Message going to JSON text and back through several libraries, with the same
// struct at the C++ end of each row. The records are described twice: ZARVO_RECORD gives the keys
// to the codec and the engine, and the tag_invoke overloads give the same keys to Boost.JSON. Each
// benchmark prepares its input from Sample before the loop, and the decoding ones take their text
// from the codec or the engine. A member added to a record must therefore also reach the
// overloads, Sample and the hand-written RapidJSON and simdjson loops.
struct Owner {
  std::string name;
  std::int64_t id = 0;
  bool active = false;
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
};
ZARVO_RECORD(Message, "bench", ZARVO_FIELD(title, "Title", R"(json:"title")"),
             ZARVO_FIELD(count, "Count", R"(json:"count")"), ZARVO_FIELD(score, "Score", R"(json:"score")"),
             ZARVO_FIELD(done, "Done", R"(json:"done")"), ZARVO_FIELD(tags, "Tags", R"(json:"tags")"),
             ZARVO_FIELD(owner, "Owner", R"(json:"owner")"));

namespace bj = boost::json;

// Boost.JSON finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Owner.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Owner& o) {
  // A braced list made only of pairs that start with a string becomes an object; any other element
  // would turn the whole list into an array.
  jv = {{"name", o.name}, {"id", o.id}, {"active", o.active}};
}

// The lookups with at throw on a missing key, so an incomplete document ends the conversion
// instead of leaving defaults. The braces fill Owner by position and must follow its member order.
Owner tag_invoke(const bj::value_to_tag<Owner>&, const bj::value& jv) {
  const bj::object& obj = jv.as_object();
  return Owner{bj::value_to<std::string>(obj.at("name")), bj::value_to<std::int64_t>(obj.at("id")),
               bj::value_to<bool>(obj.at("active"))};
}

// The tags and the owner are turned into values explicitly before they enter the list; the owner
// goes through the overload above.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Message& m) {
  jv = {{"title", m.title},
        {"count", m.count},
        {"score", m.score},
        {"done", m.done},
        {"tags", bj::value_from(m.tags)},
        {"owner", bj::value_from(m.owner)}};
}

Message tag_invoke(const bj::value_to_tag<Message>&, const bj::value& jv) {
  const bj::object& obj = jv.as_object();
  Message m;
  m.title = bj::value_to<std::string>(obj.at("title"));
  m.count = bj::value_to<std::int64_t>(obj.at("count"));
  m.score = bj::value_to<double>(obj.at("score"));
  m.done = bj::value_to<bool>(obj.at("done"));
  m.tags = bj::value_to<std::vector<std::string>>(obj.at("tags"));
  // Lands in the Owner overload above, which reads the nested object.
  m.owner = bj::value_to<Owner>(obj.at("owner"));
  return m;
}

}  // namespace json_bench

namespace {

using json_bench::Message;
using zarvo::transport::JSONCodec;
using zarvo::transport::View;

// The score 0.875 is 7/8, exact in binary, so its short decimal text reads back to the same
// double.
Message Sample() {
  Message m;
  m.title = "refactor the planner";
  m.count = 1234567;
  m.score = 0.875;
  m.done = true;
  m.tags = {"alpha", "beta", "gamma", "delta", "epsilon"};
  m.owner = {"agent-7", 42, true};
  return m;
}

zarvo::schema::TypeDesc MessageDesc() {
  zarvo::schema::TypeDesc d;
  d.kind = "struct";
  d.name = "Message";
  return d;
}

// Codec, message and descriptor are built once outside the loop. The view dies at the end of each
// pass, so releasing it is part of the time.
void BM_JSONEncodeCodec(benchmark::State& state) {
  const JSONCodec codec;
  const Message m = Sample();
  const auto desc = MessageDesc();
  for (auto _ : state) {
    auto view = codec.Encode(desc, {}, m);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_JSONEncodeCodec);

// Encodes the same message without descriptor or view, so the gap to the row above is what the
// codec adds.
void BM_JSONEncodeEngine(benchmark::State& state) {
  const Message m = Sample();
  for (auto _ : state) {
    auto text = zarvo::transport::MarshalJSON(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JSONEncodeEngine);

void BM_JSONEncodeBoostJSON(benchmark::State& state) {
  const Message m = Sample();
  for (auto _ : state) {
    // The document is a temporary, so building it, walking it and freeing it are all timed.
    std::string text = boost::json::serialize(boost::json::value_from(m));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JSONEncodeBoostJSON);

void BM_JSONDecodeCodec(benchmark::State& state) {
  const JSONCodec codec;
  const View view = codec.Encode(MessageDesc(), {}, Sample()).value();
  for (auto _ : state) {
    // A fresh message each pass starts with empty strings and no tags, so filling them from
    // nothing is timed.
    Message m;
    auto st = codec.DecodeInto(view, m);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_JSONDecodeCodec);

void BM_JSONDecodeEngine(benchmark::State& state) {
  const std::string text = zarvo::transport::MarshalJSON(Sample()).value();
  for (auto _ : state) {
    Message m;
    auto st = zarvo::transport::UnmarshalJSON(text, m);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_JSONDecodeEngine);

void BM_JSONDecodeBoostJSON(benchmark::State& state) {
  // The engine's text is parsed here too, not Boost.JSON's own output, so both decoders read the
  // same bytes.
  const std::string text = zarvo::transport::MarshalJSON(Sample()).value();
  for (auto _ : state) {
    Message m = boost::json::value_to<Message>(boost::json::parse(text));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_JSONDecodeBoostJSON);

#if QN_BENCH_WITH_RAPIDJSON
// The same text as the engine writes, by direct writer calls: no
// descriptors, no escaping of <, > and &.
void BM_JSONEncodeRapidJSON(benchmark::State& state) {
  const Message m = Sample();
  for (auto _ : state) {
    // Buffer and writer are new in each pass: a writer produces one root value, and a kept buffer
    // would append the next text to the last.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("title");
    w.String(m.title.data(), static_cast<rapidjson::SizeType>(m.title.size()));
    w.Key("count");
    w.Int64(m.count);
    w.Key("score");
    w.Double(m.score);
    w.Key("done");
    w.Bool(m.done);
    w.Key("tags");
    w.StartArray();
    for (const std::string& t : m.tags) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w.EndArray();
    w.Key("owner");
    w.StartObject();
    w.Key("name");
    w.String(m.owner.name.data(), static_cast<rapidjson::SizeType>(m.owner.name.size()));
    w.Key("id");
    w.Int64(m.owner.id);
    w.Key("active");
    w.Bool(m.owner.active);
    w.EndObject();
    w.EndObject();
    // GetString points into buf, which dies with the pass. The copy yields an owned string, as the
    // Boost.JSON row does, and its cost is counted.
    std::string text(buf.GetString(), buf.GetSize());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JSONEncodeRapidJSON);
#endif

#if QN_BENCH_WITH_SIMDJSON
// The same struct filled by simdjson's on-demand reader, members looked up
// by name as the engine does; the parser is reused across iterations, as a
// connection would.
void BM_JSONDecodeSimdjson(benchmark::State& state) {
  const std::string text = zarvo::transport::MarshalJSON(Sample()).value();
  // simdjson reads in blocks that may run past the end of the text, so it needs spare bytes there.
  // The padded copy is made once, untimed.
  const simdjson::padded_string padded(text);
  // The document reads through the parser's buffers, so the parser must outlive it and serves one
  // document at a time; doc is gone before the next iterate.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    Message m;
    simdjson::ondemand::document doc = parser.iterate(padded);
    for (auto field : doc.get_object()) {
      // A key can be unescaped once per field, so the view is kept for all the comparisons below.
      const std::string_view key = field.unescaped_key();
      auto value = field.value();
      if (key == "title") {
        // The view points into the parser's string buffer; the assignment copies the characters,
        // so m stays valid after the next iterate.
        m.title = std::string_view(value.get_string());
      } else if (key == "count") {
        m.count = value.get_int64();
      } else if (key == "score") {
        m.score = value.get_double();
      } else if (key == "done") {
        m.done = value.get_bool();
      } else if (key == "tags") {
        // This appends, so it relies on m being new: with a reused message the second pass would
        // end with ten tags instead of five.
        for (auto tag : value.get_array()) m.tags.emplace_back(std::string_view(tag.get_string()));
      } else if (key == "owner") {
        for (auto owner : value.get_object()) {
          const std::string_view k = owner.unescaped_key();
          auto v = owner.value();
          if (k == "name") {
            m.owner.name = std::string_view(v.get_string());
          } else if (k == "id") {
            m.owner.id = v.get_int64();
          } else if (k == "active") {
            m.owner.active = v.get_bool();
          }
        }
      }
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_JSONDecodeSimdjson);
#endif

}  // namespace
