// Reading a fetched page: its title, metadata and visible text from an HTML
// parse that follows the standard's rules (scripting enabled, so a noscript
// element's markup arrives as text), and the sanitiser the text passes
// through before an agent sees it. Plain functions over bytes; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::websearch::fetch {

struct Page {
  std::string title;        // trimmed
  std::string description;  // as the parser gives it
  std::string site_name;
  std::string lang;
  std::string text;  // the visible text, trimmed, not yet sanitised
};

// Parses `html` (taken as UTF-8) and reads the page. The metadata comes
// from the whole tree; the text leaves out script, style, nav, aside,
// footer and header elements, and puts each child of a block element on a
// line of its own.
zarvo::base::Result<Page> ReadPage(std::string_view html);

// The user-content policy: text comes back escaped (&amp; &lt; &gt; &#34;
// &#39;); runs that read as markup keep the elements the policy allows
// (formatting, links, lists, tables, images) with their permitted
// attributes, lose other tags but keep their text, and lose scripts,
// styles, frames, objects and titles with their content.
std::string SanitizeUserContent(std::string_view html);

// The policy's allow-list, as other tools are told it: each element that
// stays with the attributes it keeps, and the elements that go with their
// content.
struct AllowedElement {
  std::string_view name;
  std::vector<std::string_view> attributes;
};
const std::vector<AllowedElement>& UserContentElements();
const std::vector<std::string_view>& UserContentDropped();

// The text without the Unicode white space around it.
std::string_view TrimSpace(std::string_view text);

}  // namespace quillnest::websearch::fetch
