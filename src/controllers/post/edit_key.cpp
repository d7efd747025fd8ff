/*
 * Makes edit keys, turns them into hashes and compares hashes. A new key and one taken from a
 * header pass through the same hash function, so both sides end as lowercase hex that can be
 * compared byte by byte. No state is kept between calls.
 */
#include "controllers/post/edit_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "base/ascii.h"

namespace controllers::post {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyDigits = 2 * kKeyBytes;
constexpr std::string_view kBearer = "Bearer";
constexpr std::string_view kMalformed =
    "the Authorization header must be Bearer, a blank and the edit key's 64 hex digits";

// The high half of each byte comes first: 0xaf gives "af".
std::string hexOf(const unsigned char* bytes, std::size_t length) {
  std::string hex;
  hex.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    hex.push_back(base::kLowerHexDigits[bytes[i] >> 4]);
    hex.push_back(base::kLowerHexDigits[bytes[i] & 0xf]);
  }
  return hex;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string NewEditKey() {
  std::array<unsigned char, kKeyBytes> bytes{};
  std::size_t filled = 0;
  // getrandom may give fewer bytes than asked for, so each round fills only what is left.
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's randomness there is no key worth handing out.
      throw std::runtime_error("getrandom failed for an edit key");
    }
    filled += static_cast<std::size_t>(got);
  }
  return hexOf(bytes.data(), bytes.size());
}

std::string HashEditKey(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  return hexOf(digest, length);
}

std::expected<std::string, std::string> PresentedKeyHash(std::string_view header) {
  std::size_t scheme = header.find(' ');
  // Without a blank, `scheme` is npos and the whole header is compared: an empty one gives an
  // empty hash, a bare "Bearer" goes on and fails the length check.
  if (!base::EqualsIgnoreCase(header.substr(0, scheme), kBearer)) return std::string();
  std::string_view key =
      scheme == std::string_view::npos ? std::string_view() : header.substr(scheme + 1);
  if (key.size() != kKeyDigits) return std::unexpected(std::string(kMalformed));
  std::string lower;
  lower.reserve(key.size());
  for (char c : key) {
    if (!isHexDigit(c)) return std::unexpected(std::string(kMalformed));
    // The hash covers the text of the key, so capitals left in would give another hash than the
    // one stored.
    lower.push_back(base::ToLower(c));
  }
  return HashEditKey(lower);
}

bool KeyMatches(const std::vector<std::string>& stored, std::string_view presented) {
  bool matched = false;
  for (const std::string& hash : stored) {
    // CRYPTO_memcmp reads the same length from both sides, so sizes must agree first; an empty
    // `presented` matches no stored hash.
    if (presented.size() == hash.size() &&
        CRYPTO_memcmp(hash.data(), presented.data(), hash.size()) == 0) {
      // No early return, so the time taken does not tell which hash matched.
      matched = true;
    }
  }
  return matched;
}

}  // namespace controllers::post
