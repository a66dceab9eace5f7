// The process-wide locale catalogue.
#include "pkg/i18n/i18n.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "zarvo/base/no_destructor.h"

namespace quillnest::i18n {

namespace {

// Keeps one process-wide catalogue of texts by locale, together with the default locale, built
// with the core texts on first use. Register, TableOf, Default and SetDefault fetch it and hold
// its mutex for their whole body; ParseLocale matches names without the lock and takes it only
// through Default. The mutex is not recursive, so none of these may call another while holding it.
struct Catalogue {
  std::mutex mu;
  // Guarded by mu.
  std::map<Locale, Table, std::less<>> tables;
  Locale default_locale{kZhCN};

  Catalogue() {
    tables[std::string(kZhCN)];
    tables[std::string(kEnUS)];
    Merge(kZhCN, {{"common.confirm", "确认"},
                  {"common.cancel", "取消"},
                  {"common.close", "关闭"},
                  {"common.save", "保存"},
                  {"common.delete", "删除"},
                  {"common.edit", "编辑"},
                  {"common.create", "新建"},
                  {"common.open", "打开"}});
    Merge(kEnUS, {{"common.confirm", "Confirm"},
                  {"common.cancel", "Cancel"},
                  {"common.close", "Close"},
                  {"common.save", "Save"},
                  {"common.delete", "Delete"},
                  {"common.edit", "Edit"},
                  {"common.create", "Create"},
                  {"common.open", "Open"}});
  }

  // REQUIRES: mu held, or the constructor running.
  void Merge(std::string_view locale, const Table& table) {
    // The transparent comparator of the map lets a string_view be looked up without building a
    // string first.
    auto it = tables.find(locale);
    if (it == tables.end()) it = tables.emplace(std::string(locale), Table{}).first;
    for (const auto& [key, text] : table) it->second.insert_or_assign(key, text);
  }
};

// Outlives static destruction: a late log line may still parse a locale.
Catalogue& TheCatalogue() {
  static zarvo::base::NoDestructor<Catalogue> catalogue;
  return *catalogue;
}

}  // namespace

void Register(std::string_view locale, const Table& table) {
  Catalogue& c = TheCatalogue();
  std::lock_guard lk(c.mu);
  c.Merge(locale, table);
}

std::optional<Table> TableOf(std::string_view locale) {
  Catalogue& c = TheCatalogue();
  std::lock_guard lk(c.mu);
  auto it = c.tables.find(locale);
  if (it == c.tables.end()) return std::nullopt;
  // Copied while the lock is still held, so a later Register cannot change the table the caller
  // reads.
  return it->second;
}

Locale ParseLocale(std::string_view text) {
  std::string norm(text);
  // Taking each char as unsigned keeps tolower defined for bytes above 127. "EN_gb" becomes
  // "en-gb" and matches below; "en-in" is in neither list and ends at the default.
  std::ranges::transform(norm, norm.begin(),
                         [](unsigned char ch) { return ch == '_' ? '-' : static_cast<char>(std::tolower(ch)); });
  for (std::string_view en : {"en", "en-us", "en-gb", "en-au", "en-ca"}) {
    if (norm == en) return Locale(kEnUS);
  }
  for (std::string_view zh : {"zh", "zh-cn", "zh-sg", "zh-hans"}) {
    if (norm == zh) return Locale(kZhCN);
  }
  return Default();
}

Locale Default() {
  Catalogue& c = TheCatalogue();
  std::lock_guard lk(c.mu);
  return c.default_locale;
}

void SetDefault(std::string_view locale) {
  Catalogue& c = TheCatalogue();
  std::lock_guard lk(c.mu);
  c.default_locale = std::string(locale);
}

}  // namespace quillnest::i18n
