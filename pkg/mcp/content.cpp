// Content blocks and input schemas of a tool server turned into records.
#include "pkg/mcp/content.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <boost/json.hpp>

#include "pkg/mcp/internal/content_json.h"
#include "zarvo/base/text.h"

namespace quillnest::mcp {
namespace internal {
namespace {

namespace bj = boost::json;

// Gives an empty view for a missing key and for a value that is not a string, so a caller that
// must tell a missing key from an empty text asks the object itself. The view points into `o` and
// must not outlive it.
std::string_view Str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

// Standard base64, its padding optional.
std::optional<std::string> DecodeBase64(std::string_view b64) {
  // A length that is already a multiple of four has to skip the padding below, which would
  // otherwise add four "=" to it. "aGVsbG8", seven characters, gets one.
  if (b64.size() % 4 == 0) return zarvo::base::Base64Decode(b64);
  std::string padded(b64);
  padded.append(4 - b64.size() % 4, '=');
  return zarvo::base::Base64Decode(padded);
}

// Bytes a base64 text stands for; its length's estimate when it does not
// decode.
std::size_t DecodedSize(std::string_view b64) {
  if (std::optional<std::string> raw = DecodeBase64(b64)) return raw->size();
  // Four characters stand for three bytes; an incomplete last group is not counted, so 10
  // characters give 6.
  return b64.size() / 4 * 3;
}

domain::McpToolContent TextEntry(std::string text) {
  domain::McpToolContent c;
  c.Type = "text";
  c.Text = std::move(text);
  return c;
}

// An embedded resource: its text whole, after a line naming where it comes
// from, so that the model and the page read what the server returned. A
// binary payload is not carried; its type and size are.
domain::McpToolContent EmbeddedResource(const bj::object& block) {
  domain::McpToolContent c;
  c.Type = "resource";
  const bj::value* res = block.if_contains("resource");
  if (res == nullptr || !res->is_object()) {
    // Without a resource object the block still gives an entry, so the reader sees that something
    // was returned.
    c.Text = "[resource: uri=<nil>]";
    return c;
  }
  const bj::object& r = res->get_object();
  c.MimeType = std::string(Str(r, "mimeType"));
  // The bracket stays open here, and each branch below closes it after adding what it knows.
  std::string head = fmt::format("[resource: uri={}", Str(r, "uri"));
  if (!c.MimeType.empty()) head += fmt::format(", type={}", c.MimeType);
  // A non-empty blob wins over a text; an empty one counts as missing and lets the text be used.
  if (std::string_view blob = Str(r, "blob"); !blob.empty()) {
    c.Text = head + fmt::format(", {} bytes]", DecodedSize(blob));
  } else if (std::string_view body = Str(r, "text"); !body.empty()) {
    c.Text = head + "]\n" + std::string(body);
  } else {
    c.Text = head + "]";
  }
  return c;
}

// A link to a resource the server did not embed: what it is called, where
// it is and what type it has, for the model to ask for or the page to show.
domain::McpToolContent ResourceLink(const bj::object& block) {
  domain::McpToolContent c;
  c.Type = "resource_link";
  c.MimeType = std::string(Str(block, "mimeType"));
  // The title is preferred, and the name stands in when the title is missing, empty or not a
  // string.
  std::string_view name = Str(block, "title");
  if (name.empty()) name = Str(block, "name");
  c.Text = fmt::format("[resource link: name={}, uri={}", name, Str(block, "uri"));
  if (!c.MimeType.empty()) c.Text += fmt::format(", type={}", c.MimeType);
  if (const bj::value* size = block.if_contains("size"); size != nullptr && size->is_number()) {
    boost::system::error_code ec;
    // The conversion reports an error for a number that is no exact 64-bit integer, such as 12.5;
    // such a size is left out, as is a negative one, and the link is kept.
    const auto n = size->to_number<std::int64_t>(ec);
    if (!ec && n >= 0) c.Text += fmt::format(", {} bytes", n);
  }
  c.Text += "]";
  if (std::string_view about = Str(block, "description"); !about.empty()) c.Text += "\n" + std::string(about);
  return c;
}

// Appends the JSON of `v` to `out`, calling itself for members and elements, so objects are sorted
// at every depth. Arrays keep their order, since it carries meaning in JSON.
void SortInto(const bj::value& v, std::string& out) {
  if (v.is_object()) {
    const bj::object& o = v.get_object();
    std::vector<const bj::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    // Only pointers are sorted, so no member is copied and `v` stays as it is. Keys compare by
    // their bytes: "Z" comes before "a".
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      // Written as a JSON string value so that quotes and control characters in a key are escaped.
      out += bj::serialize(bj::value(members[i]->key()));
      out += ':';
      SortInto(members[i]->value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const bj::value& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      SortInto(e, out);
    }
    out += ']';
  } else {
    out += bj::serialize(v);
  }
}

}  // namespace

std::vector<domain::McpToolContent> ContentToDomain(const bj::value& blocks) {
  std::vector<domain::McpToolContent> out;
  if (!blocks.is_array()) return out;
  out.reserve(blocks.get_array().size());
  for (const bj::value& b : blocks.get_array()) {
    if (!b.is_object()) continue;
    const bj::object& block = b.get_object();
    const std::string_view type = Str(block, "type");
    if (type == "text") {
      // Asks for the key and not for a non-empty text: {"type":"text","text":""} gives an entry
      // with empty text, while {"type":"text"} gives none.
      if (!block.contains("text")) continue;
      out.push_back(TextEntry(std::string(Str(block, "text"))));
    } else if (type == "image") {
      if (!block.contains("data")) continue;
      domain::McpToolContent c;
      c.Type = "image";
      // Carried as standard padded base64 whatever form the server used.
      const std::string_view data = Str(block, "data");
      std::optional<std::string> raw = DecodeBase64(data);
      // Decoding and encoding again turns "aGVsbG8" into "aGVsbG8=". Data that does not decode is
      // passed on unchanged, so the image entry is kept.
      c.Data = raw ? zarvo::base::Base64Encode(*raw) : std::string(data);
      c.MimeType = std::string(Str(block, "mimeType"));
      out.push_back(std::move(c));
    } else if (type == "audio") {
      if (!block.contains("data")) continue;
      out.push_back(TextEntry(fmt::format("[audio content block: type={}, {} bytes]", Str(block, "mimeType"),
                                          DecodedSize(Str(block, "data")))));
    } else if (type == "resource") {
      out.push_back(EmbeddedResource(block));
    } else if (type == "resource_link") {
      out.push_back(ResourceLink(block));
    } else {
      // Takes any other type, a missing one included, and keeps the whole block as JSON with its
      // members in the order they came.
      domain::McpToolContent c;
      c.Type = "other";
      c.Text = bj::serialize(b);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string SummarizeContent(const bj::value& blocks) {
  std::string out;
  if (!blocks.is_array()) return out;
  for (const bj::value& b : blocks.get_array()) {
    // The object test has to come first, as get_object may only be asked of an object.
    if (!b.is_object() || Str(b.get_object(), "type") != "text") continue;
    std::string_view text = Str(b.get_object(), "text");
    if (text.empty()) continue;
    // The newline goes in front of each text but the first, and empty texts were skipped above, so
    // "a", "" and "b" give "a\nb" without a blank line.
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

std::optional<std::string> SchemaToJSON(const bj::value& schema) {
  if (!schema.is_object()) return std::nullopt;
  return SortedJSON(schema);
}

std::string SortedJSON(const bj::value& v) {
  std::string out;
  SortInto(v, out);
  return out;
}

}  // namespace internal

namespace {
// The error code keeps bad JSON from throwing. The null returned instead is neither array nor
// object, so the three functions below answer it with no blocks, an empty string or nullopt.
boost::json::value ParseOrNull(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}
}  // namespace

std::vector<domain::McpToolContent> ContentToDomain(std::string_view blocks_json) {
  // The parsed value lives until this call returns, which is long enough because the records copy
  // their strings out of it.
  return internal::ContentToDomain(ParseOrNull(blocks_json));
}

std::string SummarizeContent(std::string_view blocks_json) {
  return internal::SummarizeContent(ParseOrNull(blocks_json));
}

std::optional<std::string> SchemaToJSON(std::string_view schema_json) {
  return internal::SchemaToJSON(ParseOrNull(schema_json));
}

}  // namespace quillnest::mcp
