// Mesh generation from texture alpha: the editor's default pipeline on a
// large texture (decode included), its contour step alone, and the
// triangulation of a few thousand points. The contour step and the
// triangulation are measured in the same run beside their references
// (reference.py: OpenCV's findContours, and SciPy's Delaunay or, where
// SciPy is missing, OpenCV's Subdiv2D) on the very same inputs; the
// counters give the reference's mean time and ours as a multiple of it.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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
      if ((body < 1 && !hole) || limb)
        a = 255;
      else if (body < 1.02 && !hole)
        a = 96;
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
constexpr int kDelaunayPoints = 2000;

const std::vector<std::uint8_t>& TexturePNG() {
  static const std::vector<std::uint8_t> png = EncodePNG(kSize, Silhouette(kSize));
  return png;
}

const std::vector<std::uint8_t>& Mask() {
  static const std::vector<std::uint8_t> mask = *am::ThresholdAlpha(*am::DecodeAlphaPNGStrict(TexturePNG()), 1);
  return mask;
}

const std::vector<am::PointF>& DelaunayPoints() {
  static const std::vector<am::PointF> pts = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-1000, 1000);
    std::vector<am::PointF> out(kDelaunayPoints);
    for (am::PointF& p : out) p = {coord(rng), coord(rng)};
    return out;
  }();
  return pts;
}

// The references' mean times in milliseconds; negative when they could
// not be run (no python3 or no OpenCV), which the output says.
struct Reference {
  double find_contours_ms = -1;
  double delaunay_ms = -1;
  std::string delaunay;
};

double Field(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stod(json.substr(at + key.size() + 3));
}

const Reference& References() {
  static const Reference ref = [] {
    Reference r;
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "qn-puppet-bench";
    fs::create_directories(dir);
    const auto& mask = Mask();
    std::ofstream(dir / "mask.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size()));
    {
      std::ofstream pts(dir / "points.txt");
      pts.precision(17);
      for (const am::PointF& p : DelaunayPoints()) pts << p.x << ' ' << p.y << '\n';
    }
    const std::string cmd = "/usr/bin/python3 " QN_PUPPET_REFERENCE " " + (dir / "mask.raw").string() + " " +
                            std::to_string(kSize) + " " + (dir / "points.txt").string() + " 20";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    fs::remove_all(dir);
    r.find_contours_ms = Field(out, "findContours_ms");
    r.delaunay_ms = Field(out, "delaunay_ms");
    const std::size_t at = out.find("\"delaunay\": \"");
    if (at != std::string::npos) r.delaunay = out.substr(at + 13, out.find('"', at + 13) - at - 13);
    if (r.find_contours_ms < 0)
      std::fprintf(stderr, "puppet bench: the references did not run: %s\n", out.c_str());
    else
      std::fprintf(stderr, "puppet bench: Delaunay reference is %s\n", r.delaunay.c_str());
    return r;
  }();
  return ref;
}

// Our mean time per iteration in milliseconds, timed around the loop.
template <class F>
double TimeLoop(benchmark::State& state, F body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return state.iterations() ? took.count() / static_cast<double>(state.iterations()) : 0;
}

void Beside(benchmark::State& state, double ours_ms, double reference_ms, const char* name) {
  state.counters[std::string(name) + "_ms"] = reference_ms;
  if (reference_ms > 0) state.counters["x_reference"] = ours_ms / reference_ms;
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
  const auto& mask = Mask();
  const Reference& ref = References();
  const double ours = TimeLoop(state, [&] {
    const am::ContourSet set = am::FindContours(mask, kSize, kSize, 0, 1);
    benchmark::DoNotOptimize(set.contours.data());
  });
  Beside(state, ours, ref.find_contours_ms, "cv2_findContours");
}
BENCHMARK(BM_Contours2048)->Unit(benchmark::kMillisecond);

void BM_Delaunay(benchmark::State& state) {
  const auto& pts = DelaunayPoints();
  const Reference& ref = References();
  const double ours = TimeLoop(state, [&] {
    const am::Triangulation t = am::Delaunay(pts);
    benchmark::DoNotOptimize(t.triangles.data());
  });
  Beside(state, ours, ref.delaunay_ms, "reference_delaunay");
}
BENCHMARK(BM_Delaunay)->Unit(benchmark::kMillisecond);

}  // namespace
