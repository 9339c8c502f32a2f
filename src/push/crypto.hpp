#pragma once
// The cryptography of a push message: P-256 keys, the aes128gcm body a browser decrypts with its
// subscription's keys, and the ES256 token that names this daemon to the push service.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace push {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Base64url without padding; decoding also takes the padded form and the standard alphabet's
// two letters, since browsers and libraries differ.
std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);

util::Result<Key> generate_key();
// A public key from its 65-byte uncompressed point; fails for anything not on the curve.
util::Result<Key> public_key(std::string_view point);
// A key pair from its 32-byte private scalar and its public point.
util::Result<Key> key_pair(std::string_view scalar, std::string_view point);
// The 65-byte uncompressed point of a key.
util::Result<std::string> public_point(EVP_PKEY* key);

util::Result<std::string> to_pem(EVP_PKEY* key);
util::Result<Key> from_pem(std::string_view pem);

inline constexpr std::uint32_t kRecordSize = 4096;
inline constexpr std::size_t kHeaderSize = 16 + 4 + 1 + 65;
// What one record holds: the tag and the padding delimiter take 17 bytes of it.
inline constexpr std::size_t kMaxPlaintext = kRecordSize - 16 - 1;

// The whole request body for a subscription (its `p256dh` point and `auth` secret): the header
// (salt, record size, the sender's public point) and one record. `sender` is a fresh key and
// `salt` 16 fresh random bytes for every message; both are given only so a known answer can be
// checked.
util::Result<std::string> encrypt(std::string_view plaintext, std::string_view ua_point, std::string_view auth,
                                  EVP_PKEY* sender, std::string_view salt);
// The same with a fresh key and salt.
util::Result<std::string> encrypt(std::string_view plaintext, std::string_view ua_point, std::string_view auth);

// A signed JSON Web Token (ES256) for the push service at `audience` (its origin), valid until
// `expires` (seconds since the epoch), naming `subject` (a mailto: or https: address).
util::Result<std::string> vapid_token(EVP_PKEY* key, std::string_view audience, std::int64_t expires,
                                      std::string_view subject);

}  // namespace push
