// The page reader over gumbo: the only source that includes its header.
#include <gumbo.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pkg/actor/websearch/fetch/extract.h"

namespace quillnest::websearch::fetch {

namespace zb = zarvo::base;

namespace {

constexpr std::array<std::string_view, 6> kRemoved = {"script", "style", "nav", "aside", "footer", "header"};
constexpr std::array<std::string_view, 31> kBlocks = {
    "p",     "br",    "dt",     "dl",      "li",      "ol",      "th",      "tr",         "ul",        "dd",    "td",
    "h1",    "h2",    "h3",     "h4",      "h5",      "h6",      "div",     "pre",        "main",      "tfoot", "thead",
    "table", "tbody", "figure", "section", "summary", "article", "details", "blockquote", "figcaption"};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The element's tag name in lower case; unknown tags keep their source
// spelling, lowered.
std::string TagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (EqualNoCase(s, name)) return true;
  }
  return false;
}

// What the extraction does with an element: by the parser's tag number for
// the tags it knows (looked up once), by name for the others.
enum class Role : unsigned char { kInline, kBlock, kRemoved };

Role RoleOf(const GumboElement& e) {
  static const std::array<Role, GUMBO_TAG_LAST + 1> known = [] {
    std::array<Role, GUMBO_TAG_LAST + 1> t{};
    for (int i = 0; i < GUMBO_TAG_LAST; ++i) {
      const std::string_view name = gumbo_normalized_tagname(static_cast<GumboTag>(i));
      t[i] = In(kRemoved, name) ? Role::kRemoved : In(kBlocks, name) ? Role::kBlock : Role::kInline;
    }
    t[GUMBO_TAG_UNKNOWN] = Role::kInline;
    return t;
  }();
  if (e.tag != GUMBO_TAG_UNKNOWN && e.tag < GUMBO_TAG_LAST) return known[e.tag];
  const std::string name = TagName(e);
  return In(kRemoved, name) ? Role::kRemoved : In(kBlocks, name) ? Role::kBlock : Role::kInline;
}

const GumboVector* Children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

// The parser reads with scripting disabled; with it enabled, as a browser
// runs, a noscript element's content is raw text up to the first
// "</noscript". That text, cut from the source.
std::string_view NoscriptText(const GumboElement& e, std::string_view src) {
  if (e.original_tag.data == nullptr || e.original_tag.length == 0) return {};
  const std::size_t start = static_cast<std::size_t>(e.original_tag.data - src.data()) + e.original_tag.length;
  if (start > src.size()) return {};
  std::size_t end = start;
  while ((end = src.find("</", end)) != std::string_view::npos) {
    if (EqualNoCase(src.substr(end + 2, 8), "noscript")) break;
    end += 2;
  }
  return src.substr(start, (end == std::string_view::npos ? src.size() : end) - start);
}

bool IsNoscript(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_NOSCRIPT; }

bool IsText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

void TextContent(const GumboNode* n, std::string_view src, std::string& out) {
  if (IsText(n)) {
    out += n->v.text.text;
    return;
  }
  if (IsNoscript(n)) {
    out += NoscriptText(n->v.element, src);
    return;
  }
  if (const GumboVector* kids = Children(n)) {
    for (unsigned i = 0; i < kids->length; ++i) TextContent(static_cast<const GumboNode*>(kids->data[i]), src, out);
  }
}

const char* Attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

bool AttrIs(const GumboElement& e, const char* name, std::string_view want) {
  const char* v = Attr(e, name);
  return v != nullptr && EqualNoCase(v, want);
}

struct Meta {
  bool title_found = false, description_found = false, site_found = false;
  Page* page = nullptr;
  std::string_view src{};
};

// Depth first, a node before its children: the first match of each wins.
void ReadMeta(const GumboNode* n, Meta& m) {
  if (n->type == GUMBO_NODE_ELEMENT) {
    const GumboElement& e = n->v.element;
    if (!m.title_found && e.tag == GUMBO_TAG_TITLE) {
      std::string text;
      TextContent(n, m.src, text);
      if (std::string_view t = TrimSpace(text); !t.empty()) {
        m.page->title = std::string(t);
        m.title_found = true;
      }
    } else if (e.tag == GUMBO_TAG_META) {
      const char* content = Attr(e, "content");
      if (content != nullptr && *content != '\0') {
        if (!m.description_found && (AttrIs(e, "name", "description") || AttrIs(e, "property", "og:description"))) {
          m.page->description = content;
          m.description_found = true;
        }
        if (!m.site_found && (AttrIs(e, "name", "site_name") || AttrIs(e, "property", "og:site_name"))) {
          m.page->site_name = content;
          m.site_found = true;
        }
      }
    } else if (e.tag == GUMBO_TAG_HTML && m.page->lang.empty()) {
      if (const char* lang = Attr(e, "lang")) m.page->lang = lang;
    }
  }
  if (IsNoscript(n)) return;  // text only, for a browser that runs scripts
  if (const GumboVector* kids = Children(n)) {
    for (unsigned i = 0; i < kids->length; ++i) ReadMeta(static_cast<const GumboNode*>(kids->data[i]), m);
  }
}

void Extract(const GumboNode* n, std::string_view src, std::string& out) {
  if (IsText(n)) {
    out += n->v.text.text;
    return;
  }
  if (IsNoscript(n)) {
    out += NoscriptText(n->v.element, src);
    return;
  }
  const GumboVector* kids = Children(n);
  if (kids == nullptr) return;  // comments
  bool block = false;
  if (n->type != GUMBO_NODE_DOCUMENT) {
    const Role role = RoleOf(n->v.element);
    if (role == Role::kRemoved) return;
    block = role == Role::kBlock;
  }
  if (!block) {
    for (unsigned i = 0; i < kids->length; ++i) Extract(static_cast<const GumboNode*>(kids->data[i]), src, out);
    return;
  }
  // Each child's text trimmed, a line of its own: built in place in `out`.
  const std::size_t start = out.size();
  std::string part;
  bool any = false;
  for (unsigned i = 0; i < kids->length; ++i) {
    part.clear();
    Extract(static_cast<const GumboNode*>(kids->data[i]), src, part);
    const std::string_view t = TrimSpace(part);
    if (t.empty()) continue;
    out += '\n';
    out += t;
    any = true;
  }
  if (any) {
    out += '\n';
  } else {
    out.resize(start);
  }
}

// The length of the white space code point at the start of `s`, 0 when it
// begins with something else.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white space code point that ends `s`.
std::size_t SpaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    return SpaceAt(tail) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = SpaceAt(text)) text.remove_prefix(n);
  while (std::size_t n = SpaceBefore(text)) text.remove_suffix(n);
  return text;
}

// The parser's memory, handed out from large blocks and released all at
// once: the tree is read once and dropped whole, and the parser's own
// allocation and freeing of its many small nodes took a third of the time.
// The blocks are huge pages where the kernel has them: a 2 MiB page's tree
// takes tens of MiB, and faulting that in 4 KiB at a time cost a seventh
// of the parse.
class ParseArena {
 public:
  static void* Allocate(void* self, std::size_t size) { return static_cast<ParseArena*>(self)->Take(size); }
  static void Release(void*, void*) {}

 private:
  static constexpr std::size_t kBlock = 2u << 20;  // one huge page, aligned to it
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  struct Free {
    void operator()(std::byte* p) const { std::free(p); }
  };
  using Block = std::unique_ptr<std::byte, Free>;

  static Block NewBlock(std::size_t size, std::size_t align) {
    auto* b = static_cast<std::byte*>(std::aligned_alloc(align, size));
    if (b == nullptr) throw std::bad_alloc();
    return Block(b);
  }

  void* Take(std::size_t size) {
    size = (std::max<std::size_t>(size, 1) + kAlign - 1) & ~(kAlign - 1);
    if (size > kBlock / 4) {
      blocks_.push_back(NewBlock(size, kAlign));
      return blocks_.back().get();
    }
    if (left_ < size) {
      blocks_.push_back(NewBlock(kBlock, kBlock));
      next_ = blocks_.back().get();
      left_ = kBlock;
      // Only a hint: without huge pages the block is faulted in as before.
      (void)::madvise(next_, kBlock, MADV_HUGEPAGE);
    }
    void* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }

  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

zb::Result<Page> ReadPage(std::string_view html) {
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Release;
  options.userdata = &arena;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  if (parsed == nullptr || parsed->document == nullptr) return zb::Fail("the parser gave no document");
  Page page;
  Meta meta{.page = &page, .src = html};
  ReadMeta(parsed->document, meta);
  std::string text;
  Extract(parsed->document, html, text);
  page.text = std::string(TrimSpace(text));
  // The arena frees the tree as it goes.
  return page;
}

}  // namespace quillnest::websearch::fetch
