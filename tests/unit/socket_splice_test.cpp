// Socket bytes into a file without passing through our memory: exact bytes at
// the offset, never more than asked (the next request stays on the socket),
// the socket's states, a file that refuses splicing and one that fails.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/file_io.hpp"
#include "platform/sockets.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace harbolite;

#ifdef _WIN32

TEST(SocketSplice, UnsupportedThere) {
  const io::FileSplice f = io::splice_to_file(io::kNoSocket, -1, 0, 1);
  EXPECT_TRUE(f.unsupported);
  EXPECT_EQ(f.moved, 0u);
}

#else

namespace {

// A connected TCP pair on loopback: `server` non-blocking, as the server's are.
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    if (server < 0) throw std::runtime_error("accept");
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void send(const std::string& bytes) const {
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(client, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<std::size_t>(n);
    }
  }
  bool readable(int ms = 5000) const {
    pollfd p{server, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
};

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093 + seed) & 0xff);
  return s;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Calls splice_to_file until `n` bytes are in the file; false on anything else.
bool splice_all(const TcpPair& t, int fd, std::uint64_t offset, std::size_t n, bool* unsupported = nullptr) {
  std::size_t done = 0;
  while (done < n) {
    const io::FileSplice f = io::splice_to_file(t.server, fd, offset + done, n - done);
    if (f.file_err != 0) return false;
    if (unsupported && f.unsupported) *unsupported = true;
    done += f.moved;
    if (f.moved == 0 && !f.unsupported) {
      if (f.sock_err != EAGAIN || !t.readable()) return false;
    }
  }
  return true;
}

}  // namespace

TEST(SocketSplice, BytesLandAtTheOffsetAndTheNextRequestStaysOnTheSocket) {
  harbolite::testing::TempDir dir("harbolite-splice");
  const auto path = dir.path() / "partial.bin";
  const std::string before = pattern(3 * 1024 * 1024, 1);
  std::ofstream(path, std::ios::binary) << before;
  const int fd = io::open(path, io::OpenFor::write_existing);
  ASSERT_GE(fd, 0);

  TcpPair t;
  const std::size_t kBody = 1'500'000;  // more than one pipe's worth, not a page multiple
  const std::uint64_t kAt = 4096 + 123;
  const std::string body = pattern(kBody, 7);
  t.send(body + "GET /next");
  ASSERT_TRUE(splice_all(t, fd, kAt, kBody));
  io::close(fd);

  std::string expected = before;
  expected.replace(kAt, kBody, body);
  EXPECT_TRUE(read_file(path) == expected);
  char rest[32] = {};
  ASSERT_TRUE(t.readable());
  EXPECT_EQ(::recv(t.server, rest, sizeof rest, MSG_DONTWAIT), 9);
  EXPECT_STREQ(rest, "GET /next");
}

TEST(SocketSplice, EmptySocketThenThePeersEnd) {
  harbolite::testing::TempDir dir("harbolite-splice");
  const int fd = io::open(dir.path() / "f.bin", io::OpenFor::write_new, 0600);
  ASSERT_GE(fd, 0);
  TcpPair t;
  io::FileSplice f = io::splice_to_file(t.server, fd, 0, 1000);
  EXPECT_EQ(f.moved, 0u);
  EXPECT_EQ(f.sock_err, EAGAIN);
  ::shutdown(t.client, SHUT_WR);
  ASSERT_TRUE(t.readable());
  f = io::splice_to_file(t.server, fd, 0, 1000);
  EXPECT_EQ(f.moved, 0u);
  EXPECT_EQ(f.sock_err, -1);
  io::close(fd);
}

// A file that takes no splice (append mode refuses it) still gets every byte
// that was taken off the socket; a file that fails loses only that call's
// bytes, and the next call carries none of them into another file.
TEST(SocketSplice, RefusingAndFailingFiles) {
  harbolite::testing::TempDir dir("harbolite-splice");
  TcpPair t;

  const auto appended = dir.path() / "append.bin";
  const int app = ::open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(app, 0);
  const std::string first = pattern(200'000, 3);
  t.send(first);
  bool unsupported = false;
  ASSERT_TRUE(splice_all(t, app, 0, first.size(), &unsupported));
  io::close(app);
  EXPECT_TRUE(unsupported);
  EXPECT_TRUE(read_file(appended) == first);

  const auto readonly = dir.path() / "readonly.bin";
  std::ofstream(readonly) << "x";
  const int ro = io::open(readonly, io::OpenFor::read);
  ASSERT_GE(ro, 0);
  t.send(pattern(50'000, 4));
  ASSERT_TRUE(t.readable());
  const io::FileSplice failed = io::splice_to_file(t.server, ro, 0, 50'000);
  io::close(ro);
  EXPECT_NE(failed.file_err, 0);

  // Whatever that call left unread on the socket is drained first.
  char sink[65536];
  while (::recv(t.server, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  const auto next = dir.path() / "next.bin";
  const int nf = io::open(next, io::OpenFor::write_new, 0600);
  ASSERT_GE(nf, 0);
  const std::string third = pattern(70'000, 5);
  t.send(third);
  ASSERT_TRUE(splice_all(t, nf, 0, third.size()));
  io::close(nf);
  EXPECT_TRUE(read_file(next) == third);
}

#endif
