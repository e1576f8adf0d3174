// Fernet tokens: authenticated symmetric encryption in the standard format,
// so that any Fernet implementation can read what this program writes.
//
// Token layout (before URL-safe Base64 with padding):
//   0x80 | timestamp (8 bytes, big-endian seconds) | IV (16 bytes) |
//   AES-128-CBC ciphertext with PKCS#7 padding | HMAC-SHA256 (32 bytes)
// The HMAC covers every byte before it. The 32-byte key splits into the
// signing key (first 16 bytes) and the encryption key (last 16 bytes).
//
// Thread-safety: a Fernet is immutable after construction; encrypt and
// decrypt may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrix {

class Fernet {
 public:
  static constexpr size_t kKeySize = 32;

  // `key` is the URL-safe Base64 (with padding) of 32 bytes. Throws
  // std::invalid_argument for anything else.
  explicit Fernet(std::string_view key);

  // A fresh token of `plaintext`, stamped with the current time and a random
  // IV. Throws std::runtime_error when OpenSSL fails.
  std::string encrypt(std::string_view plaintext) const;
  // Same with a given time stamp and IV (for reproducible tokens).
  std::string encrypt_at(std::string_view plaintext, uint64_t timestamp,
                         const std::array<unsigned char, 16>& iv) const;

  // The plaintext of `token`, or nullopt for any token that is not a valid
  // Fernet token under this key (bad Base64, wrong version, too short, bad
  // HMAC, bad padding). Tokens of any age are accepted.
  std::optional<std::string> decrypt(std::string_view token) const;

 private:
  std::array<unsigned char, 16> signing_key_;
  std::array<unsigned char, 16> encryption_key_;
};

// URL-safe Base64 ("-" and "_" in place of "+" and "/") with "=" padding.
std::string urlsafe_b64encode(std::string_view bytes);
// Strict inverse of urlsafe_b64encode: nullopt for a length that is not a
// multiple of 4, characters outside the alphabet, or misplaced padding.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

}  // namespace ondrix
