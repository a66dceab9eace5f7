// JSON output for request bodies, with the encoder rules the services see
// from us everywhere: Go-style string escaping, Go's float form, compact
// output, and object members of decoded (map-like) values in ascending key
// order. Included only by the clients' .cpp files (it pulls in Boost.JSON).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quillnest::llmclient::internal {

void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, std::int64_t v);
void AppendFloat(std::string& out, double v);
// A decoded value; objects with their members sorted by key.
void AppendValue(std::string& out, const boost::json::value& v);
std::string Encode(const boost::json::value& v);
// Appends JSON text with the white space between tokens removed; false (and
// nothing appended) when `raw` is not one valid JSON value.
bool AppendCompact(std::string& out, std::string_view raw);
// Parses one JSON value; false on any syntax error or trailing content.
bool Parse(std::string_view text, boost::json::value& out);

// Writes an object member by member, commas included.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes `"key":` and returns the buffer for the value.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendString(out_, key);
    out_.push_back(':');
    return out_;
  }
  void End() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace quillnest::llmclient::internal
