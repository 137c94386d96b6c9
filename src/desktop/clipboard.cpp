/*
 * Reads the GTK clipboard synchronously, as text or as an image. The image path turns the pixbuf
 * into RGBA rows plus width, height and row stride. It refuses anything but 8-bit RGB and adds an
 * opaque alpha channel when the source has none. Each failure comes back as a message.
 */
#include "desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace harbolite::desktop {

namespace {

// Holds one pixbuf reference and drops it on scope exit, so every early return releases the image.
struct PixbufRef {
  GdkPixbuf* p = nullptr;
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
};

}  // namespace

std::expected<commands::ClipboardImage, std::string> read_clipboard_image() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::unexpected(std::string("no clipboard"));
  PixbufRef img{gtk_clipboard_wait_for_image(cb)};
  if (!img.p) return std::unexpected(std::string("no image on the clipboard"));
  if (gdk_pixbuf_get_colorspace(img.p) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(img.p) != 8)
    return std::unexpected(std::string("clipboard image is not 8-bit RGB"));
  if (!gdk_pixbuf_get_has_alpha(img.p)) {
    // An opaque alpha channel keeps the rows RGBA whatever the source had.
    PixbufRef with_alpha{gdk_pixbuf_add_alpha(img.p, FALSE, 0, 0, 0)};
    if (!with_alpha.p) return std::unexpected(std::string("clipboard image: out of memory"));
    // After the swap, img holds the RGBA copy, and with_alpha releases the original when its scope
    // ends.
    std::swap(img.p, with_alpha.p);
  }
  if (gdk_pixbuf_get_n_channels(img.p) != 4) return std::unexpected(std::string("clipboard image is not RGBA"));

  commands::ClipboardImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(img.p));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(img.p));
  out.stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(img.p));
  // The last row may stop at width * 4: the pixbuf's own length, not height * stride.
  gsize len = gdk_pixbuf_get_byte_length(img.p);
  const guint8* px = gdk_pixbuf_read_pixels(img.p);
  out.pixels.assign(px, px + len);
  return out;
}

std::expected<std::string, std::string> read_clipboard_text() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::unexpected(std::string("no clipboard"));
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text) return std::unexpected(std::string("no text on the clipboard"));
  // The text is copied before g_free because the GTK buffer belongs to the caller.
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace harbolite::desktop
