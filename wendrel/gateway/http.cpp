// Header lists, query parsing and the error bodies of the gateway's HTTP
// exchanges.
#include "wendrel/gateway/http.h"

#include <algorithm>

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace wendrel::gateway {
namespace {

// Looks up headers by a linear scan that ignores case, builds JSON answers and decodes query
// strings. Error answers pass from ErrorBody through JSONResponse. ParseQuery cuts a query into
// names and values and runs each through PercentDecode, which gets its digits from HexValue.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    // The view points into items, so a later change to the list can leave it dangling.
    if (EqualFold(k, name)) return v;
  }
  // A header present with an empty value looks the same; Has tells the two apart.
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(items.begin(), items.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  // The new entry goes to the end of the list, not to the old one's place.
  Remove(name);
  items.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Add(std::string_view name, std::string value) {
  items.emplace_back(std::string(name), std::move(value));
}

std::size_t HttpHeaders::Count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const auto& kv) { return EqualFold(kv.first, name); }));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(items, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

BodyWriter::~BodyWriter() = default;

QueryValues HttpRequest::Query() const { return ParseQuery(raw_query); }

std::string ErrorBody(std::string_view text) {
  std::string value(text);
  std::string out = "{\"error\":";
  if (!zarvo::transport::AppendJSON(out, zarvo::schema::TypeOf<std::string>(), &value)) out += "\"\"";
  // CallEventStream adds one more line break to this one to form the blank line that ends its
  // event.
  out += "}\n";
  return out;
}

HttpResponse ErrorResponse(int status, std::string_view text) { return JSONResponse(status, ErrorBody(text)); }

HttpResponse JSONResponse(int status, std::string json) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

bool PercentDecode(std::string_view raw, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(raw.size());
  bool ok = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the input: in "a%4" the escape starts at 1 and 3 < 3 fails, so
      // it counts as malformed.
      int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      // Only the '%' is copied here; the characters after it go through the loop as ordinary
      // input, so "%zz" comes out unchanged.
      ok = false;
      out.push_back(c);
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return ok;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key, value;
    // Decoding after the split keeps escaped separators as data: "a=b%26c" gives a the value
    // "b&c". Only the first '=' splits, so "a=b=c" gives "b=c".
    PercentDecode(piece.substr(0, eq), key, true);
    if (eq != std::string_view::npos) PercentDecode(piece.substr(eq + 1), value, true);
    // A repeated name collects its values: "a=1&a=2" gives a both "1" and "2".
    values[std::move(key)].push_back(std::move(value));
  }
  return values;
}

}  // namespace wendrel::gateway
