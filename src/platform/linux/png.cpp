// write_png_rgba on libpng, through a buffered file descriptor.
#include "platform/png.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {

constexpr std::size_t kWriteBuffer = 8192;

struct Sink {
  int fd = -1;
  std::size_t used = 0;
  int write_errno = 0;
  char message[256] = {};  // libpng's last error text
  unsigned char buf[kWriteBuffer];
};

bool flush_sink(Sink& s) {
  std::size_t off = 0;
  while (off < s.used) {
    ssize_t n = ::write(s.fd, s.buf + off, s.used - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.write_errno = n < 0 ? errno : EIO;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  s.used = 0;
  return true;
}

void on_write(png_structp png, png_bytep data, png_size_t len) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  while (len > 0) {
    std::size_t n = std::min(len, kWriteBuffer - s->used);
    std::memcpy(s->buf + s->used, data, n);
    s->used += n;
    data += n;
    len -= n;
    if (s->used == kWriteBuffer && !flush_sink(*s)) png_error(png, "write failed");
  }
}

// Everything is flushed once, when the file is closed.
void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp msg) {
  auto* s = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng leaves by longjmp on error.
bool encode(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
            std::size_t stride) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_error_ptr(png), on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * stride));
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::expected<void, std::string> write_png_rgba(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, const std::uint8_t* pixels, std::size_t stride) {
  // Written beside the target and renamed over it once complete, so a failure
  // leaves neither a broken image nor a damaged earlier file.
  std::filesystem::path partial = partial_path_for(path);
  auto sink = std::make_unique<Sink>();
  sink->fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (sink->fd < 0) return std::unexpected(platform::os_error_text(errno));

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink.get(), on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Taken before the destroy call, which sets both pointers to null.
  const bool created = png && info;
  bool ok = created && encode(png, info, width, height, pixels, stride);
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);

  if (ok) ok = flush_sink(*sink);
  int close_rc = ::close(sink->fd);
  if (ok && close_rc != 0) {
    sink->write_errno = errno;
    ok = false;
  }
  if (ok && ::rename(partial.c_str(), path.c_str()) != 0) {
    sink->write_errno = errno;
    ok = false;
  }
  if (ok) return {};
  ::unlink(partial.c_str());
  if (sink->write_errno) return std::unexpected(platform::os_error_text(sink->write_errno));
  if (!created) return std::unexpected(std::string("out of memory"));
  return std::unexpected(std::string(sink->message));
}

}  // namespace harbolite::platform
