// The cl100k_base rank table, embedded into the program when it is built, so
// that no download is ever needed. The build writes the plain rank file from
// the npm tiktoken package; without that package the table is empty and every
// estimate uses the character heuristic.
#include "pkg/tokenest/bpe.h"

#ifdef QN_TOKENEST_RANK_FILE
asm(".section .rodata\n"
    ".balign 16\n"
    "qn_tokenest_cl100k_begin:\n"
    ".incbin \"" QN_TOKENEST_RANK_FILE
    "\"\n"
    "qn_tokenest_cl100k_end:\n"
    ".previous\n");
extern "C" const char qn_tokenest_cl100k_begin[];
extern "C" const char qn_tokenest_cl100k_end[];
#endif

namespace quillnest::tokenest {

std::string_view EmbeddedRankFile() {
#ifdef QN_TOKENEST_RANK_FILE
  return {qn_tokenest_cl100k_begin, static_cast<std::size_t>(qn_tokenest_cl100k_end - qn_tokenest_cl100k_begin)};
#else
  return {};
#endif
}

}  // namespace quillnest::tokenest
