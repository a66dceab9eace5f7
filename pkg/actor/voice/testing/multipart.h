// Reading back the multipart forms the recognizers send, for the speech
// tests' stand-in servers.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillnest::voice::testing {

// Holds one file at most: a second file part would replace the first, and the field name of the
// file part is not kept.
struct Form {
  std::map<std::string, std::string> fields;
  std::string file_name;
  std::string file;
};

// Parses a "multipart/form-data" body given its content type.
inline Form ParseForm(std::string_view content_type, std::string_view body) {
  Form out;
  // Takes everything after "boundary=", so that parameter must come last and be unquoted.
  const std::string boundary = "--" + std::string(content_type.substr(content_type.find("boundary=") + 9));
  std::size_t at = body.find(boundary);
  while (at != std::string_view::npos) {
    at += boundary.size();
    // The boundary followed by "--" closes the form.
    if (body.substr(at, 2) == "--") break;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    const std::size_t next = body.find("\r\n" + boundary, head_end);
    if (head_end == std::string_view::npos || next == std::string_view::npos) break;
    const std::string_view head = body.substr(at, head_end - at);
    const std::string_view value = body.substr(head_end + 4, next - head_end - 4);
    // Skips the six characters of name=" and reads up to the closing quote. This relies on name
    // standing before filename in the part's head.
    const std::size_t n = head.find("name=\"") + 6;
    const std::string name(head.substr(n, head.find('"', n) - n));
    if (const std::size_t f = head.find("filename=\""); f != std::string_view::npos) {
      out.file_name = std::string(head.substr(f + 10, head.find('"', f + 10) - f - 10));
      out.file = std::string(value);
    } else {
      // A repeated field name keeps the last value.
      out.fields[name] = std::string(value);
    }
    // Steps over the CRLF only, so that at stands on the next boundary, which the top of the loop
    // then skips.
    at = next + 2;
  }
  return out;
}

}  // namespace quillnest::voice::testing
