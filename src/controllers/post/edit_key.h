// Edit keys: the secrets that let their holders change a claimed name.
//
// A key is 32 random bytes, shown once to its holder as 64 lowercase hex
// digits; the store keeps only the SHA-256 of those digits, so a copy of the
// tables lets no one write. Keys are compared by their hashes in constant time.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace controllers::post {

// A new key, as its holder is shown it.
std::string NewEditKey();

// The hash of a key as the store keeps it: the SHA-256 of its text, in
// lowercase hex.
std::string HashEditKey(std::string_view key);

// The key an Authorization header presents: "Bearer " and a key's 64 hex
// digits (either case). The hash of the key; empty when the header presents
// none (it is missing, or of another scheme, which a proxy in front may use).
// Fails with a message for a "Bearer" header that holds no key.
std::expected<std::string, std::string> PresentedKeyHash(std::string_view header);

// Whether `presented` (a hash, or empty for none) is one of `stored`, compared
// in constant time for each.
bool KeyMatches(const std::vector<std::string>& stored, std::string_view presented);

}  // namespace controllers::post
