// Mesh generation from texture alpha: the editor's default pipeline on a
// large texture (decode included), its contour step alone, and the
// triangulation of a few thousand points.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>

#include "pkg/actor/puppeteditor/automesh/contours.h"
#include "pkg/actor/puppeteditor/automesh/mesh.h"
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

namespace {

namespace am = quillnest::puppeteditor::automesh;

// A character-like silhouette: a body ellipse with a hole, two limbs and a
// soft edge, so the border is long and curved rather than a few straight runs.
std::vector<std::uint8_t> Silhouette(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  const double c = size / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = (x - c) / (size * 0.35);
      const double dy = (y - c) / (size * 0.45);
      const double body = dx * dx + dy * dy;
      const double hx = (x - c) / (size * 0.08);
      const double hy = (y - c * 0.8) / (size * 0.08);
      const bool hole = hx * hx + hy * hy < 1;
      const bool limb = std::abs(y - c * 1.2) < size * 0.04 && std::abs(x - c) < size * 0.48;
      const std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
      std::uint8_t a = 0;
      if ((body < 1 && !hole) || limb) a = 255;
      else if (body < 1.02 && !hole) a = 96;
      rgba[i] = 200;
      rgba[i + 1] = 120;
      rgba[i + 2] = 80;
      rgba[i + 3] = a;
    }
  }
  return rgba;
}

std::vector<std::uint8_t> EncodePNG(int size, const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  png_image_write_to_memory(&image, nullptr, &bytes, 0, rgba.data(), 0, nullptr);
  std::vector<std::uint8_t> out(bytes);
  png_image_write_to_memory(&image, out.data(), &bytes, 0, rgba.data(), 0, nullptr);
  out.resize(bytes);
  return out;
}

constexpr int kSize = 2048;

const std::vector<std::uint8_t>& TexturePNG() {
  static const std::vector<std::uint8_t> png = EncodePNG(kSize, Silhouette(kSize));
  return png;
}

void BM_DefaultPipeline2048(benchmark::State& state) {
  const auto& png = TexturePNG();
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto alpha = am::DecodeAlphaPNGStrict(png);
    am::PipelineInput in;
    in.alpha = std::move(*alpha);
    in.contour = am::DefaultContourParams();
    const am::PipelineResult r = am::Run(in);
    triangles = r.triangles.size();
    benchmark::DoNotOptimize(r.vertices.data());
  }
  state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_DefaultPipeline2048)->Unit(benchmark::kMillisecond);

void BM_Contours2048(benchmark::State& state) {
  auto alpha = am::DecodeAlphaPNGStrict(TexturePNG());
  const std::vector<std::uint8_t> mask = *am::ThresholdAlpha(*alpha, 1);
  for (auto _ : state) {
    const am::ContourSet set = am::FindContours(mask, kSize, kSize, 0, 1);
    benchmark::DoNotOptimize(set.contours.data());
  }
}
BENCHMARK(BM_Contours2048)->Unit(benchmark::kMillisecond);

void BM_Delaunay(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coord(-1000, 1000);
  std::vector<am::PointF> pts(static_cast<std::size_t>(state.range(0)));
  for (am::PointF& p : pts) p = {coord(rng), coord(rng)};
  for (auto _ : state) {
    const am::Triangulation t = am::Delaunay(pts);
    benchmark::DoNotOptimize(t.triangles.data());
  }
}
BENCHMARK(BM_Delaunay)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
