/*
 * Turns bytes into Fernet tokens and back: version, time, IV, AES-128-CBC ciphertext and an
 * HMAC-SHA256 over all of these, wrapped in url-safe base64. One key supplies both halves, the
 * first for signing and the second for encryption. encrypt picks the time and a random IV and
 * leaves the assembly to encrypt_at. decrypt checks shape, version and MAC before it deciphers,
 * and answers nullopt for a token it rejects, without saying why. It does not read the timestamp,
 * so it sets no age limit.
 */
#include "hosts/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace ondrix {
namespace {

constexpr unsigned char kVersion = 0x80;
// 25 bytes, which is also the offset of the ciphertext.
constexpr size_t kHeaderSize = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t kMacSize = 32;
constexpr size_t kBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Throws rather than return a short or zeroed MAC, which a caller could not tell from a real one.
std::array<unsigned char, kMacSize> hmac_sha256(const std::array<unsigned char, 16>& key,
                                                std::string_view data) {
  std::array<unsigned char, kMacSize> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
            out.data(), &len) ||
      len != kMacSize) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

bool valid_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string urlsafe_b64encode(std::string_view in) {
  // Rounds up to whole groups of three bytes: 5 bytes give 4 * (7 / 3) = 8 characters. The NUL
  // that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(in),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Strict: the length must be a multiple of 4, so padding is required, and at most two '=' count as
// padding; a third fails the character check. Empty text decodes to an empty string.
std::optional<std::string> urlsafe_b64decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string std_alphabet(text);
  for (size_t i = 0; i < std_alphabet.size() - pad; ++i) {
    char& c = std_alphabet[i];
    // Checked before the translation, so '+' and '/' of the standard alphabet are refused.
    if (!valid_b64_char(c)) return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Sized as if there were no padding. "AAE=" gives 3 bytes here, and the cut by `pad` = 1 leaves
  // the real two, 00 01.
  std::string out(3 * (text.size() / 4), '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(std_alphabet),
                          static_cast<int>(std_alphabet.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - pad);
  return out;
}

// Throws std::invalid_argument for a key that does not decode or has the wrong length, so no
// Fernet exists with half a key.
Fernet::Fernet(std::string_view key) {
  auto raw = urlsafe_b64decode(key);
  if (!raw || raw->size() != kKeySize) {
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  }
  std::copy(raw->begin(), raw->begin() + 16, signing_key_.begin());
  std::copy(raw->begin() + 16, raw->end(), encryption_key_.begin());
}

// A new IV per call makes equal plaintexts give different tokens. Without random bytes it throws
// instead of using the zeroed array.
std::string Fernet::encrypt(std::string_view plaintext) const {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw std::runtime_error("no secure random bytes for the Fernet IV");
  }
  return encrypt_at(plaintext, static_cast<uint64_t>(std::time(nullptr)), iv);
}

// The result depends only on the key and the arguments, so a fixed time and IV give a repeatable
// token.
std::string Fernet::encrypt_at(std::string_view plaintext, uint64_t timestamp,
                               const std::array<unsigned char, 16>& iv) const {
  std::string token;
  token.reserve(kHeaderSize + plaintext.size() + kBlock + kMacSize);
  token.push_back(static_cast<char>(kVersion));
  // Most significant byte first: a timestamp of 258 ends in the bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) {
    token.push_back(static_cast<char>((timestamp >> shift) & 0xff));
  }
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // PKCS#7 adds 1 to 16 bytes, so one spare block is enough: 5 bytes become 16, and 16 become 32.
  std::string cipher(plaintext.size() + kBlock, '\0');
  int len = 0;
  int fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                         iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    throw std::runtime_error("AES-128-CBC encryption failed");
  }
  cipher.resize(static_cast<size_t>(len + fin));
  token += cipher;
  // Taken once the token holds header and ciphertext, and before the MAC itself is appended;
  // decrypt signs the same range.
  auto mac = hmac_sha256(signing_key_, token);
  token.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return urlsafe_b64encode(token);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  auto data = urlsafe_b64decode(token);
  // The least is 25 + 16 + 32 = 73 bytes, since even an empty plaintext is padded to a full block.
  // This also keeps the subtraction below from wrapping.
  if (!data || data->size() < kHeaderSize + kBlock + kMacSize) return std::nullopt;
  if (static_cast<unsigned char>((*data)[0]) != kVersion) return std::nullopt;
  size_t cipher_size = data->size() - kHeaderSize - kMacSize;
  if (cipher_size % kBlock != 0) return std::nullopt;

  std::string_view signed_part(data->data(), data->size() - kMacSize);
  auto want = hmac_sha256(signing_key_, signed_part);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The check comes before
  // deciphering, so an altered token never gets as far as the padding check.
  if (CRYPTO_memcmp(want.data(), data->data() + signed_part.size(), kMacSize) != 0) {
    return std::nullopt;
  }

  // Skips the version byte and the 8 timestamp bytes.
  const auto* iv = bytes(*data) + 9;
  const auto* cipher = bytes(*data) + kHeaderSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The extra block is there because OpenSSL asks for room beyond the input length when
  // deciphering.
  std::string plain(cipher_size + kBlock, '\0');
  int len = 0;
  int fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    return std::nullopt;  // bad PKCS#7 padding
  }
  // Drops the padding and the spare room; an empty plaintext comes back as an empty string, not as
  // nullopt.
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

}  // namespace ondrix
