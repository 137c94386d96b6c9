// The crypto primitives on OpenSSL's libcrypto.
#include "platform/crypto.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace harbolite::crypto {

namespace {

// "<step>: <OpenSSL's reason>", the queue cleared so the next call starts clean.
std::unexpected<std::string> failure(const char* step) {
  // Takes the earliest queued error code for the reason; ERR_clear_error then drops the rest.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = step;
  // A zero code means OpenSSL queued no reason, so the text is the step alone.
  if (code != 0) {
    char reason[256];
    // ERR_error_string_n truncates to the buffer and always terminates it.
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return std::unexpected(std::move(text));
}

// Deleter that lets unique_ptr free the digest context on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::expected<Digest, std::string> sha256(Bytes data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return failure("sha256: out of memory");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failure("sha256: init");
  // Empty input skips the update; init followed by final already yields the empty-input digest.
  if (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return failure("sha256: update");
  Digest out;
  unsigned int len = 0;
  // The length check confirms exactly 32 bytes were written into out.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return failure("sha256: final");
  return out;
}

std::expected<Digest, std::string> hmac_sha256(Bytes key, Bytes data) {
  // HMAC takes the key length as an int, so longer keys are refused rather than truncated.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("hmac-sha256: key too long"));
  // A null key pointer with length 0 would make HMAC reuse a previous key.
  static constexpr std::uint8_t kNoKey = 0;
  Digest out;
  unsigned int len = 0;
  // Empty key or data points at kNoKey with length 0, so no null pointer reaches HMAC.
  if (!HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kNoKey : data.data(), data.size(), out.data(), &len) ||
      len != out.size()) {
    return failure("hmac-sha256");
  }
  return out;
}

std::expected<void, std::string> random_bytes(MutableBytes out) {
  // RAND_bytes takes an int; larger requests go in pieces.
  constexpr std::size_t kMaxPiece = 1u << 30;
  for (std::size_t done = 0; done < out.size();) {
    // Each piece stays at 2^30 bytes, which fits an int; a 3 GiB request goes in three 1 GiB
    // calls.
    std::size_t n = std::min(kMaxPiece, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return failure("random bytes: the OS source failed");
    done += n;
  }
  return {};
}

bool equal_constant_time(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  // Two empty ranges are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(MutableBytes secret) {
  // An empty span needs no wiping and is skipped.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace harbolite::crypto
