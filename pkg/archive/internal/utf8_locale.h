// Holds the calling thread in a UTF-8 character locale while libarchive
// runs, whatever the process's locale is.
//
// libarchive converts entry names between the locale's character set and
// the UTF-8 that pax headers carry; under the "C" locale a non-ASCII name
// cannot be converted and its header writer dereferences the missing name.
// Names in this system are UTF-8 throughout, so every libarchive call runs
// under C.UTF-8. uselocale changes only the calling thread, so other
// threads (and the process-wide setlocale) are untouched.
#pragma once

#include <locale.h>

namespace quillnest::archive::internal {

class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() {
    // Made once and kept for the life of the process, as every thread
    // that packs or extracts reuses it.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~ScopedUtf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace quillnest::archive::internal
