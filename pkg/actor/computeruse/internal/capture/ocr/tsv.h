// Tesseract's TSV output turned into lines: words of one block, paragraph
// and line are joined with single spaces, their boxes united and their
// confidences averaged (a word without a confidence, -1, adds its text and
// box only). A level 4 row (a new text line) ends the line being built.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"

namespace quillnest::computeruse::internal::capture::ocr {

// Every box is moved by (dx, dy); confidences are from 0 to 1.
std::vector<Line> ParseTSV(std::string_view tsv, std::int64_t dx, std::int64_t dy);

}  // namespace quillnest::computeruse::internal::capture::ocr
