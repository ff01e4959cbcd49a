// Build-time tool: icon_bitmap_gen ICON.png OUT.rgba
// Writes the window icon as raw 256 x 256 RGBA rows, 8 bits per channel, no padding.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

namespace {
// Used both as the accepted input size and as the row count of the output, so a complete file is
// 256 * 256 * 4 = 262144 bytes.
constexpr int icon_side = 256;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_bitmap_gen ICON.png OUT.rgba\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!loaded) {
    std::fprintf(stderr, "icon_bitmap_gen: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // Gives every pixel four channels whether or not the PNG had alpha, which the fixed row length
  // below relies on. FALSE means no colour is turned transparent. The result is a new pixbuf, so
  // the loaded one can be released at once.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (gdk_pixbuf_get_width(pixbuf) != icon_side || gdk_pixbuf_get_height(pixbuf) != icon_side ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    std::fprintf(stderr, "icon_bitmap_gen: %s is not a 256 x 256 image of 8-bit channels\n",
                 argv[1]);
    return 1;
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  for (int y = 0; y < icon_side; ++y) {
    // Rows in memory may be padded, so each starts at y * stride, while just its 1024 pixel bytes
    // are written.
    out.write(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
              icon_side * 4);
  }
  g_object_unref(pixbuf);
  // Closing flushes what is still buffered, so the test after it covers the open, the writes and
  // the final flush together.
  out.close();
  if (!out) {
    std::fprintf(stderr, "icon_bitmap_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
