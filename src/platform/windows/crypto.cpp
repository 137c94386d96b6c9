// The crypto primitives on Windows' CNG (bcrypt.dll).
#include "platform/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "platform/windows/handle.hpp"

namespace harbolite::crypto {

namespace {

// BCrypt lengths are ULONG; longer input goes in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

// "<what>: <call> failed (NTSTATUS 0x...)".
std::unexpected<std::string> failure(const char* what, const char* call, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::unexpected(std::string(what) + ": " + call + " failed (NTSTATUS " + code + ")");
}

// The SHA-256 provider, plain and keyed, opened once for the whole process:
// opening a provider is costly and a handle is safe to share between threads.
// Never closed; the system releases them at exit.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
  explicit Provider(ULONG flags) {
    status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, flags);
  }
};

const Provider& sha256_provider() {
  static const Provider p(0);
  return p;
}

const Provider& hmac_provider() {
  static const Provider p(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return p;
}

struct DestroyHash {
  void operator()(BCRYPT_HASH_HANDLE h) const { ::BCryptDestroyHash(h); }
};
using HashHandle = platform::win::Owned<BCRYPT_HASH_HANDLE, DestroyHash>;

// One pass over `data` with a provider; `key` is the HMAC secret, if any.
std::expected<Digest, std::string> run(const Provider& provider, const char* name, Bytes key, Bytes data) {
  if (!BCRYPT_SUCCESS(provider.status)) return failure(name, "BCryptOpenAlgorithmProvider", provider.status);
  if (key.size() > kMaxPiece) return std::unexpected(std::string(name) + ": key too long");
  // The hash object's memory is left to the system (nullptr, 0).
  HashHandle hash;
  NTSTATUS st =
      ::BCryptCreateHash(provider.handle, hash.out(), nullptr, 0,
                         key.empty() ? nullptr : const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return failure(name, "BCryptCreateHash", st);
  for (std::size_t done = 0; done < data.size();) {
    std::size_t n = std::min(kMaxPiece, data.size() - done);
    st = ::BCryptHashData(hash.get(), const_cast<PUCHAR>(data.data() + done), static_cast<ULONG>(n), 0);
    if (!BCRYPT_SUCCESS(st)) return failure(name, "BCryptHashData", st);
    done += n;
  }
  Digest out;
  st = ::BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return failure(name, "BCryptFinishHash", st);
  return out;
}

}  // namespace

std::expected<Digest, std::string> sha256(Bytes data) { return run(sha256_provider(), "sha256", {}, data); }

std::expected<Digest, std::string> hmac_sha256(Bytes key, Bytes data) {
  return run(hmac_provider(), "hmac-sha256", key, data);
}

std::expected<void, std::string> random_bytes(MutableBytes out) {
  for (std::size_t done = 0; done < out.size();) {
    std::size_t n = std::min(kMaxPiece, out.size() - done);
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return failure("random bytes", "BCryptGenRandom", st);
    done += n;
  }
  return {};
}

bool equal_constant_time(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at and the differences only gathered, so the time
  // does not depend on where the first one is; volatile keeps the compiler
  // from turning the loop into an early-exit compare.
  const volatile std::uint8_t* pa = a.data();
  const volatile std::uint8_t* pb = b.data();
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(pa[i] ^ pb[i]);
  return diff == 0;
}

void wipe(MutableBytes secret) {
  if (!secret.empty()) ::SecureZeroMemory(secret.data(), secret.size());
}

}  // namespace harbolite::crypto
