// The CNG side beyond the shared known answers (tests/unit/crypto_test.cpp,
// built into this program too).
#include "platform/crypto.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/crypto_vectors.hpp"

namespace crypto = harbolite::crypto;
namespace vectors = harbolite::test_vectors;

// The providers are opened on first use; threads racing to that first use
// must all get a working handle and the same answers.
TEST(CngCrypto, FirstUseFromManyThreadsAtOnce) {
  const auto& sha = vectors::kSha256Cases[1];
  const auto& mac = vectors::kHmacCases[2];
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto d = crypto::sha256(sha.message);
      auto m = crypto::hmac_sha256(mac.key, mac.message);
      got[i] = (d ? vectors::to_hex(*d) : d.error()) + "/" + (m ? vectors::to_hex(*m) : m.error());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, std::string(sha.digest_hex) + "/" + std::string(mac.mac_hex));
}
