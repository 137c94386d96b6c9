// In-memory files for bodies sent again and again: exact bytes, sealed, and
// told apart from ordinary files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/file_io.hpp"
#include "platform/sockets.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite;

TEST(MemoryFile, HoldsTheBytesAndCannotChange) {
  std::string bytes(300 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  const int fd = io::memory_file(bytes);
#ifdef _WIN32
  EXPECT_EQ(fd, -1);  // no such files there: answers send from memory
#else
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(io::is_memory_file(fd));
  std::string back(bytes.size() + 10, '\0');
  EXPECT_EQ(io::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  back.resize(bytes.size());
  EXPECT_TRUE(back == bytes);
  EXPECT_LT(io::pwrite(fd, "x", 1, 0), 0) << "sealed against writes";
  io::close(fd);

  harbolite::testing::TempDir dir("harbolite-memfile");
  const auto path = dir.path() / "plain.bin";
  std::ofstream(path) << "plain";
  const int plain = io::open(path, io::OpenFor::read);
  ASSERT_GE(plain, 0);
  EXPECT_FALSE(io::is_memory_file(plain));
  io::close(plain);
#endif
}
