// The locale catalogue: shared localised texts by locale and key, the
// parsing of locale names from settings, and the process's default locale.
// The catalogue starts with the core texts of both known locales.
//
// Thread-safe: one mutex guards the catalogue and the default locale. The
// process entry sets the default once, before the actors start.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillnest::i18n {

// A text naming a locale.
using Locale = std::string;

inline constexpr std::string_view kZhCN = "zh-CN";
inline constexpr std::string_view kEnUS = "en-US";

using Table = std::map<std::string, std::string, std::less<>>;

// Merges `table` into the catalogue's table of `locale`, creating it when
// the locale has none; a key already there takes the new text.
void Register(std::string_view locale, const Table& table);

// The catalogue's table of `locale`; nothing when the locale has none.
std::optional<Table> TableOf(std::string_view locale);

// The locale a settings value names: "_" read as "-", letter case ignored;
// the English forms (en, en-us, en-gb, en-au, en-ca) give "en-US", the
// simplified Chinese forms (zh, zh-cn, zh-sg, zh-hans) give "zh-CN", and
// anything else, the empty text included, gives the default locale.
Locale ParseLocale(std::string_view text);

// The default locale: "zh-CN" until SetDefault changes it.
Locale Default();
void SetDefault(std::string_view locale);

}  // namespace quillnest::i18n
