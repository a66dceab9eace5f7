// The screen's pixels and window list over XCB, and the region's PNG.
#include "pkg/desktop/native/screen_capture.h"

#include <png.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quillnest::desktop::native {

namespace zb = zarvo::base;

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

zb::Error InvalidRegion(int width, int height) {
  return zb::Error(fmt::format(fmt::runtime(kFmtInvalidRegion), width, height));
}

// One connection to the display and its first screen, closed on every way
// out.
class Connection {
 public:
  static zb::Result<Connection> Open() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (c == nullptr || xcb_connection_has_error(c)) {
      if (c != nullptr) xcb_disconnect(c);
      return zb::Fail(std::string(kErrNoDisplay));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return zb::Fail(std::string(kErrNoDisplay));
    }
    return Connection(c, it.data);
  }
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
  ~Connection() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }

  xcb_connection_t* get() const { return c_; }
  const xcb_screen_t& screen() const { return *screen_; }

  xcb_atom_t Atom(std::string_view name) const {
    auto r = Own(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  // A property's value as bytes; empty when it is not set or cannot be read.
  std::string Property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) const {
    auto r = Own(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 1 << 20), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return {};
    const int n = xcb_get_property_value_length(r.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(n));
  }

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// The shift that brings a channel's mask down to its lowest bit.
int ShiftOf(std::uint32_t mask) {
  int s = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

const xcb_visualtype_t* RootVisual(const xcb_screen_t& screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen.root_visual) return v.data;
    }
  }
  return nullptr;
}

}  // namespace

zb::Result<ScreenImage> CaptureScreenRegion(int x, int y, int width, int height) {
  auto conn = Connection::Open();
  if (!conn) return zb::Fail(conn.error());
  const xcb_screen_t& screen = conn->screen();
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > screen.width_in_pixels ||
      y + height > screen.height_in_pixels) {
    return zb::Fail(InvalidRegion(width, height));
  }
  const xcb_visualtype_t* visual = RootVisual(screen);
  xcb_connection_t* c = conn->get();
  // 32 bits per pixel in the server's byte order, the usual true-colour
  // layout of a 24- or 32-bit root.
  int bits_per_pixel = 0;
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen.root_depth) bits_per_pixel = f.data->bits_per_pixel;
  }
  if (visual == nullptr || bits_per_pixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return zb::Fail(std::string(kErrUnsupportedScreen));
  }
  auto image = Own(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
      nullptr));
  const std::size_t want = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (!image || static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < want) {
    return zb::Fail(std::string(kErrCaptureFailed));
  }
  const auto* src = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
  const int rs = ShiftOf(visual->red_mask), gs = ShiftOf(visual->green_mask), bs = ShiftOf(visual->blue_mask);
  ScreenImage out;
  out.width = width;
  out.height = height;
  out.rgba.resize(want);
  std::uint8_t* dst = out.rgba.data();
  for (std::size_t i = 0, n = want / 4; i < n; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i, 4);
    dst[4 * i + 0] = static_cast<std::uint8_t>((p & visual->red_mask) >> rs);
    dst[4 * i + 1] = static_cast<std::uint8_t>((p & visual->green_mask) >> gs);
    dst[4 * i + 2] = static_cast<std::uint8_t>((p & visual->blue_mask) >> bs);
    dst[4 * i + 3] = 0xff;
  }
  return out;
}

zb::Result<ScreenImage> CaptureScreen() {
  int width = 0, height = 0;
  {
    auto conn = Connection::Open();
    if (!conn) return zb::Fail(conn.error());
    width = conn->screen().width_in_pixels;
    height = conn->screen().height_in_pixels;
  }
  return CaptureScreenRegion(0, 0, width, height);
}

zb::Result<std::vector<SystemWindow>> SystemWindowsTopFirst() {
  auto conn = Connection::Open();
  if (!conn) return zb::Fail(conn.error());
  xcb_connection_t* c = conn->get();
  const xcb_window_t root = conn->screen().root;
  const xcb_atom_t stacking = conn->Atom("_NET_CLIENT_LIST_STACKING");
  const xcb_atom_t net_name = conn->Atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = conn->Atom("UTF8_STRING");
  const xcb_atom_t state = conn->Atom("_NET_WM_STATE");
  const xcb_atom_t hidden = conn->Atom("_NET_WM_STATE_HIDDEN");
  const std::string list = conn->Property(root, stacking, XCB_ATOM_WINDOW);
  std::vector<xcb_window_t> bottom_first(list.size() / sizeof(xcb_window_t));
  std::memcpy(bottom_first.data(), list.data(), bottom_first.size() * sizeof(xcb_window_t));
  std::vector<SystemWindow> out;
  for (auto it = bottom_first.rbegin(); it != bottom_first.rend(); ++it) {
    const xcb_window_t w = *it;
    SystemWindow sw;
    sw.handle = w;
    sw.title = conn->Property(w, net_name, utf8);
    if (sw.title.empty()) sw.title = conn->Property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    auto attributes = Own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    sw.visible = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (sw.visible) {
      const std::string states = conn->Property(w, state, XCB_ATOM_ATOM);
      for (std::size_t i = 0; i + sizeof(xcb_atom_t) <= states.size(); i += sizeof(xcb_atom_t)) {
        xcb_atom_t a;
        std::memcpy(&a, states.data() + i, sizeof a);
        if (a == hidden) sw.visible = false;
      }
    }
    // A window gone meanwhile has no geometry: it is left out.
    auto geometry = Own(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    auto at = Own(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
    if (geometry && at) {
      sw.has_rect = true;
      sw.x = at->dst_x;
      sw.y = at->dst_y;
      sw.width = geometry->width;
      sw.height = geometry->height;
    }
    out.push_back(std::move(sw));
  }
  return out;
}

zb::Result<std::vector<WindowInfo>> CaptureWindows() {
  auto all = SystemWindowsTopFirst();
  if (!all) return zb::Fail(all.error());
  return ListWindows(*all);
}

zb::Result<ScreenImage> CropImage(const ScreenImage& image, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > image.width || y + height > image.height) {
    return zb::Fail(InvalidRegion(width, height));
  }
  ScreenImage out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (int r = 0; r < height; ++r) {
    const std::size_t from =
        (static_cast<std::size_t>(y + r) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 4;
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(r) * row, image.rgba.data() + from, row);
  }
  return out;
}

zb::Result<std::string> EncodePNG(const ScreenImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return zb::Fail(InvalidRegion(image.width, image.height));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return zb::Fail(std::string("png: ") + png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return zb::Fail(std::string("png: ") + png.message);
  }
  out.resize(size);
  return out;
}

}  // namespace quillnest::desktop::native
