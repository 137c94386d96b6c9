#include "core/runtime.hpp"

#include <csignal>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace harbolite::runtime {
namespace {

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  boost::asio::thread_pool pool{4};
  boost::asio::thread_pool passwords{2};
  std::vector<std::thread> workers;

  Runtime() {
    // A peer that goes away mid-send must fail that connection's write, not
    // end the process: sendfile and pipe writes have no MSG_NOSIGNAL.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // Windows has no such signal: a failed send is an error there
#endif
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { ctx.run(); });
    // The process ends without joining: fatal exits and quit must not wait for tasks.
    for (auto& t : workers) t.detach();
  }
};

Runtime& rt() {
  static Runtime* r = new Runtime();  // never destroyed: worker threads outlive static teardown
  return *r;
}

}  // namespace

boost::asio::io_context& io() { return rt().ctx; }
boost::asio::thread_pool& blocking_pool() { return rt().pool; }
boost::asio::thread_pool& password_pool() { return rt().passwords; }

}  // namespace harbolite::runtime
