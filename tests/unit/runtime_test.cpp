// The runtime's pools: password hashing runs below the connections' threads,
// so that a flood of logins does not delay their answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <boost/asio/post.hpp>

#include "http/runtime.hpp"

using namespace harbolite;

namespace {

// Larger means less favoured, on both systems.
int own_niceness() {
#ifdef _WIN32
  return -::GetThreadPriority(::GetCurrentThread());
#else
  if (::sched_getscheduler(0) == SCHED_IDLE) return 100;  // below every nice level
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
#endif
}

int niceness_on(boost::asio::thread_pool& pool) {
  std::promise<int> seen;
  boost::asio::post(pool, [&] { seen.set_value(own_niceness()); });
  auto f = seen.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(Runtime, PasswordThreadsRunBelowTheOthers) {
  const int normal = niceness_on(runtime::blocking_pool());
  EXPECT_EQ(normal, own_niceness());
  // Every password thread, not just one: a handful of jobs in a row.
  // A program started at the least favoured level cannot go below it.
  for (int i = 0; i < 6; ++i) {
    const int seen = niceness_on(runtime::password_pool());
    if (normal >= 19) {
      EXPECT_EQ(seen, normal) << "job " << i;
    } else {
      EXPECT_GT(seen, normal) << "job " << i;
    }
  }
}
