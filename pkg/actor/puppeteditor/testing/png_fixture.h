// Textures for the puppet editor's tests, encoded by libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillnest::puppeteditor::testing {

// PNG bytes of width × height straight RGBA pixels.
std::string EncodeRGBA(int width, int height, const std::vector<std::uint8_t>& rgba);

// PNG bytes of a width × height texture that is transparent but for an
// opaque rectangle [x0, x1) × [y0, y1).
std::string OpaqueRect(int width, int height, int x0, int y0, int x1, int y1);

// Writes bytes to path, creating its folders.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace quillnest::puppeteditor::testing
