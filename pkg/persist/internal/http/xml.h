// A small reader for the XML answers of storage servers (object listings,
// bulk-delete results, WebDAV multi-status). It builds a tree of elements
// with their local names (namespace prefixes dropped) and their text, which
// is all those answers need. Attributes, processing instructions, comments
// and doctype declarations are read over; entities and CDATA are decoded.
//
// The input comes from the network, so the reader never trusts it: depth is
// bounded and any malformed text is a failure, never a crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::persist::internal::http {

struct XmlElement {
  std::string name;  // local name: "D:href" is "href"
  std::string text;  // the character data directly inside, decoded
  std::vector<XmlElement> children;

  // The first child of that local name, or nullptr.
  const XmlElement* Child(std::string_view local) const;
  // Every child of that local name, in document order.
  std::vector<const XmlElement*> Children(std::string_view local) const;
  // The text of the first child of that name, or empty.
  std::string ChildText(std::string_view local) const;
};

// Reads one document; its root element is returned.
zarvo::base::Result<XmlElement> ParseXml(std::string_view text);

// Escapes text for an element's content: & < > " '.
std::string XmlEscape(std::string_view text);

}  // namespace quillnest::persist::internal::http
