#include "http/runtime.hpp"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/platform.hpp"

namespace harbolite::runtime {
namespace {

constexpr unsigned kPasswordThreads = 2;

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Loop {
  boost::asio::io_context ctx{1};
  WorkGuard guard{ctx.get_executor()};
};

struct Runtime {
  boost::asio::io_context ctx;
  WorkGuard guard{ctx.get_executor()};
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> next{0};
  // An upload holds a thread here while its bytes flow: with as many streams
  // as threads, the next chunk of each would queue behind the others.
  boost::asio::thread_pool pool{8};
  // Threads of its own (below) that run at a lower priority: Argon2 keeps a
  // core busy for tens of milliseconds, and a connection's thread that wakes
  // on the same core must not wait behind it.
  boost::asio::thread_pool passwords{0};

  Runtime() {
    // A peer that goes away mid-send must fail that connection's write, not
    // end the process: sendfile and pipe writes have no MSG_NOSIGNAL.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // Windows has no such signal: a failed send is an error there
#endif
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    // The process ends without joining: fatal exits and quit must not wait for tasks.
    for (unsigned i = 0; i < 2; ++i) std::thread([this] { ctx.run(); }).detach();
    for (unsigned i = 0; i < n; ++i) {
      auto& loop = *loops.emplace_back(std::make_unique<Loop>());
      std::thread([&loop] { loop.ctx.run(); }).detach();
    }
    for (unsigned i = 0; i < kPasswordThreads; ++i) {
      std::thread([this] {
        platform::lower_this_thread_priority();
        passwords.attach();
      }).detach();
    }
  }
};

Runtime& rt() {
  static Runtime* r = new Runtime();  // never destroyed: worker threads outlive static teardown
  return *r;
}

}  // namespace

boost::asio::io_context& io() { return rt().ctx; }
boost::asio::io_context& connection_io() {
  Runtime& r = rt();
  return r.loops[r.next.fetch_add(1, std::memory_order_relaxed) % r.loops.size()]->ctx;
}
boost::asio::thread_pool& blocking_pool() { return rt().pool; }
boost::asio::thread_pool& password_pool() { return rt().passwords; }

}  // namespace harbolite::runtime
