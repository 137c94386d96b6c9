#pragma once
// The operating system's error texts and the descriptor guard, one of each for
// every module that calls the system directly.
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace harbolite {

// The system's description of an errno value ("No such file or directory"):
// what follows "mkdir: ", "open partial: " and the like in a refusal.
std::string os_error_message(int err);
// The description with its number: "Address already in use (os error 98)".
std::string os_error_text(int err);

// Writes all `len` bytes at `offset` (pwrite until done); the error is the
// system's text.
std::expected<void, std::string> pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset);

// Owns a descriptor and closes it however the scope is left.
class FdGuard {
 public:
  FdGuard() = default;
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(FdGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FdGuard& operator=(FdGuard&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; close(2)'s result (a late write error shows here), 0 when none was open.
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace harbolite
