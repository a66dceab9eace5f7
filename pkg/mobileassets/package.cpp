// The companion package the program carries: the build embeds the file
// QN_COMPANION_APK names (the companion application's own build makes it),
// so the download needs nothing beside the executable. Without one the
// package is empty and the route answers 404.
#include "pkg/mobileassets/download.h"

#ifdef QN_COMPANION_APK_FILE
asm(".section .rodata\n"
    ".balign 16\n"
    "qn_companion_apk_begin:\n"
    ".incbin \"" QN_COMPANION_APK_FILE
    "\"\n"
    "qn_companion_apk_end:\n"
    ".previous\n");
extern "C" const char qn_companion_apk_begin[];
extern "C" const char qn_companion_apk_end[];
#endif

namespace quillnest::mobileassets {

std::string_view EmbeddedPackage() {
#ifdef QN_COMPANION_APK_FILE
  return {qn_companion_apk_begin, static_cast<std::size_t>(qn_companion_apk_end - qn_companion_apk_begin)};
#else
  return {};
#endif
}

}  // namespace quillnest::mobileassets
