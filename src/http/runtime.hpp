#pragma once
// The asynchronous runtime: one io_context for the server's own tasks, one
// single-threaded io_context per I/O thread for the connections, and separate
// pools for blocking file work and for passwords.
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

namespace harbolite::runtime {

// Started on first use; lives for the whole process.
boost::asio::io_context& io();
// The context for the next accepted connection, in turn. Each is run by one
// thread, as an event loop of its own: a socket that becomes ready is handled
// by the thread that saw it, with no hand-over (a wake-up) to another.
boost::asio::io_context& connection_io();
boost::asio::thread_pool& blocking_pool();
// Two threads for password verification alone: a flood of logins queues
// behind Argon2 here and never in front of the file work of blocking_pool().
boost::asio::thread_pool& password_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// Not a coroutine itself, and callers pass a named callable, never a lambda
// written inside the co_await (core/gcc12.hpp).
template <class F>
auto blocking_on(boost::asio::thread_pool& pool, F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, Fn fn) {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool, [h = std::move(handler), fn = std::move(fn), ex]() mutable {
          R r = fn();
          boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      boost::asio::use_awaitable, std::forward<F>(f));
}

template <class F>
auto blocking(F&& f) {
  return blocking_on(blocking_pool(), std::forward<F>(f));
}

}  // namespace harbolite::runtime
