// Who gives up a descriptor at the limit. A connection shut to make room may
// stay listed after its descriptor has gone (a websocket's sending side waits
// for its next tick): the next choice is another one, or none, never that one
// again, or the accept loop waits for a descriptor that no one gives back.
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/connection_registry.hpp"

using namespace harbolite;
namespace asio = boost::asio;
using Registry = http::ConnectionRegistry;

TEST(ConnectionRegistry, OneShutToMakeRoomIsNotChosenAgainWhileItStaysListed) {
  for (const Registry::Phase phase : {Registry::Phase::header, Registry::Phase::kept, Registry::Phase::busy}) {
    SCOPED_TRACE(static_cast<int>(phase));
    asio::io_context loop;
    auto registry = std::make_shared<Registry>();
    const auto lan = asio::ip::make_address("192.168.1.20");
    Registry::Entry older(loop.get_executor(), lan);
    Registry::Entry newer(loop.get_executor(), lan);
    registry->add(older);
    registry->add(newer);
    older.phase = phase;
    newer.phase = phase;
    auto shed_one = [&] {
      const bool chosen = registry->evict_one(std::nullopt);
      loop.restart();
      loop.run();
      return chosen;
    };

    ASSERT_TRUE(shed_one());
    EXPECT_TRUE(older.watch.is_shut());
    EXPECT_FALSE(newer.watch.is_shut());
    ASSERT_TRUE(shed_one()) << "the newer one may still go";
    EXPECT_TRUE(newer.watch.is_shut());
    EXPECT_FALSE(shed_one()) << "none left that could give a descriptor back";
    registry->remove(older);
    registry->remove(newer);
  }
}
