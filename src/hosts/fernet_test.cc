/*
 * Tests Fernet keys, tokens and URL-safe Base64, first through the public calls alone and then
 * with tokens built by hand. Encrypt's output is taken apart byte by byte, then truncated and
 * altered to show that decrypt returns nullopt rather than throwing. Because a wrong HMAC would
 * hide the later checks, raw_cbc and signed_token build tokens whose signature is right but whose
 * content is not. The last test exchanges tokens with Python's cryptography package in both
 * directions and is skipped where that package can't be imported.
 */
#include "hosts/fernet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/python_for_tests.h"

namespace ondrix {
namespace {

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// 32 bytes encode to 44 characters, the last of them "=", which is the form the Fernet constructor
// takes.
std::string random_key() { return urlsafe_b64encode(random_bytes(32)); }

// A token signed correctly over arbitrary content, to reach the checks that
// come after the HMAC (version, ciphertext length, padding).
std::string signed_token(const std::string& key, unsigned char version,
                         const std::string& iv_and_cipher) {
  // The key must be valid Base64, since the result is dereferenced unchecked. Only its first 16
  // bytes, the signing half, go into the HMAC below.
  std::string raw_key = *urlsafe_b64decode(key);
  std::string data(1, static_cast<char>(version));
  // The time stamp is eight zero bytes, the start of 1970. This is no reason for refusal, because
  // decrypt accepts tokens of any age.
  data += std::string(8, '\0') + iv_and_cipher;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw_key.data(), 16, reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return urlsafe_b64encode(data + std::string(reinterpret_cast<char*>(mac), len));
}

// AES-128-CBC without padding: lets a test choose the final block freely.
std::string raw_cbc(const std::string& key, const std::string& iv, const std::string& blocks) {
  // The encryption half of the key starts at byte 16.
  std::string enc_key = urlsafe_b64decode(key)->substr(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(enc_key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With padding off, whole input blocks come out of the update call one for one and no final call
  // is needed. `blocks` must therefore be a multiple of 16 bytes long; a partial last block would
  // not be written.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(blocks.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(blocks.data()),
                    static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(FernetBase64, RoundTripAndStrictness) {
  for (size_t n = 0; n < 40; ++n) {
    std::string b = random_bytes(n);
    std::string t = urlsafe_b64encode(b);
    EXPECT_EQ(t.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(urlsafe_b64decode(t), b) << n;
  }
  // The bits 11111011 11111111 split into 62, 63 and 60 (the last four bits filled up with two
  // zeros), giving "-", "_" and "8", plus one "=" for the absent third byte.
  EXPECT_EQ(urlsafe_b64encode("\xfb\xff"), "-_8=");
  // The first two have a length that is not a multiple of 4. The others are four characters long,
  // so only the padding and alphabet checks can refuse them.
  for (const char* bad : {"A", "AB=", "A===", "====", "ab+/", "ab/c", "a=bc", "ab c", "ab\nc"}) {
    EXPECT_EQ(urlsafe_b64decode(bad), std::nullopt) << bad;
  }
}

TEST(Fernet, KeyMustBe32UrlSafeBytes) {
  EXPECT_NO_THROW(Fernet{random_key()});
  // 31 and 33 bytes both encode to 44 characters, just as 32 do, so the decoded size has to be
  // checked and not the text's length. The last two fail as Base64: 43 is no multiple of 4, and
  // "+" is outside the alphabet.
  for (const std::string& bad :
       {std::string(), urlsafe_b64encode(random_bytes(31)), urlsafe_b64encode(random_bytes(33)),
        std::string(43, 'A'), std::string(44, '+')}) {
    EXPECT_THROW(Fernet{bad}, std::invalid_argument) << bad;
  }
}

TEST(Fernet, TokenLayoutAndRoundTrip) {
  Fernet f(random_key());
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    std::string plain = random_bytes(n);
    std::string token = f.encrypt(plain);
    EXPECT_EQ(f.decrypt(token), plain);
    std::string raw = *urlsafe_b64decode(token);
    // PKCS#7 always adds 1 to 16 bytes, so a full block gains another: 15 bytes take one block, 16
    // take two. For n = 16 the token is 1 + 8 + 16 + 32 + 32 = 89 bytes.
    ASSERT_EQ(raw.size(), 1 + 8 + 16 + (n / 16 + 1) * 16 + 32);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
    uint64_t ts = 0;
    // Big-endian: the first byte ends up highest. The cast keeps bytes from 0x80 up from being
    // sign-extended over the others.
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(raw[i]);
    EXPECT_LE(std::llabs(static_cast<long long>(ts) - std::time(nullptr)), 5);
  }
  // Two tokens of one plaintext differ (fresh IV); another key reads neither.
  EXPECT_NE(f.encrypt("x"), f.encrypt("x"));
  EXPECT_EQ(Fernet(random_key()).decrypt(f.encrypt("x")), std::nullopt);
  // No age limit: a token from 1970 still opens.
  EXPECT_EQ(f.decrypt(f.encrypt_at("old", 0, {})), "old");
}

TEST(Fernet, EveryTruncationAndFlippedByteFailsCleanly) {
  Fernet f(random_key());
  std::string token = f.encrypt("{\"password\":\"hunter2 口令\"}");
  // Cuts at a multiple of 4 can still be valid Base64, so these also reach the checks on the
  // decoded bytes.
  for (size_t len = 0; len < token.size(); ++len) {
    EXPECT_EQ(f.decrypt(token.substr(0, len)), std::nullopt) << len;
  }
  std::string raw = *urlsafe_b64decode(token);
  // Encoding the altered bytes again keeps the Base64 valid, so the refusal must come from the
  // token's content. The loop passes through version, time stamp, IV, ciphertext and HMAC.
  for (size_t i = 0; i < raw.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string bad = raw;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      EXPECT_EQ(f.decrypt(urlsafe_b64encode(bad)), std::nullopt) << i;
    }
  }
  // The 29-byte plaintext makes an 89-byte token, whose Base64 ends in "=". Appending text puts
  // that padding in the middle, and the newline below breaks the multiple of 4.
  EXPECT_EQ(f.decrypt(token + "AAAA"), std::nullopt);
  EXPECT_EQ(f.decrypt(token + "\n"), std::nullopt);
}

TEST(Fernet, CorrectlySignedButMalformedTokensFail) {
  std::string key = random_key();
  Fernet f(key);
  std::string iv = random_bytes(16);
  // Fifteen letters and one byte 0x01 form a correctly padded block. The assertion below proves
  // the helpers themselves right; without it, the refusals could come from a wrong signature or
  // key half.
  std::string good_padding = raw_cbc(key, iv, std::string(15, 'a') + "\x01");
  ASSERT_EQ(f.decrypt(signed_token(key, 0x80, iv + good_padding)), std::string(15, 'a'));

  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"version 0x81", signed_token(key, 0x81, iv + good_padding)},
      {"no ciphertext", signed_token(key, 0x80, iv)},
      {"partial block", signed_token(key, 0x80, iv + good_padding + "abc")},
      {"padding byte 0", signed_token(key, 0x80, iv + raw_cbc(key, iv, std::string(16, '\0')))},
      {"padding byte 17",
       signed_token(key, 0x80, iv + raw_cbc(key, iv, std::string(15, 'a') + "\x11"))},
      {"inconsistent padding",
       signed_token(key, 0x80, iv + raw_cbc(key, iv, std::string(14, 'a') + "\x01\x02"))},
  };
  // A valid last byte is 1 to 16 and is repeated that many times. 0 and 17 are out of range, and
  // the ending 01 02 claims two bytes of value 2 but has only one.
  for (const auto& c : cases) EXPECT_EQ(f.decrypt(c.token), std::nullopt) << c.what;
}

bool python_has_fernet() {
  return run_python("import cryptography.fernet\nprint('ok')\n", {}) == "ok\n";
}

TEST(FernetInterop, PythonCryptographyReadsOursAndWeReadTheirs) {
  if (!python_has_fernet()) GTEST_SKIP() << "python3 with cryptography not available";
  std::string key = random_key();
  Fernet f(key);
  std::string plain = "{\"password\":\"p@ss 中文 " + std::string(40, 'x') + "\"}";

  // The token gets a second Base64 layer, which the script removes before decrypting. The
  // plaintext comes back in Base64 too, so its non-ASCII bytes don't depend on Python's output
  // encoding.
  auto theirs = run_python(
      "import sys, base64\n"
      "from cryptography.fernet import Fernet\n"
      "msg = base64.urlsafe_b64decode(sys.argv[2])\n"
      "sys.stdout.write(base64.urlsafe_b64encode(Fernet(sys.argv[1]).decrypt(msg)).decode())\n",
      {key, urlsafe_b64encode(f.encrypt(plain))});
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(urlsafe_b64decode(*theirs), plain);

  auto token = run_python(
      "import sys, base64\n"
      "from cryptography.fernet import Fernet\n"
      "sys.stdout.write(Fernet(sys.argv[1]).encrypt(base64.urlsafe_b64decode(sys.argv[2]))"
      ".decode())\n",
      {key, urlsafe_b64encode(plain)});
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(f.decrypt(*token), plain);

  // A key that Python generated works here too.
  auto both = run_python(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "k = Fernet.generate_key()\n"
      "sys.stdout.write(k.decode() + ' ' + Fernet(k).encrypt(b'').decode())\n",
      {});
  ASSERT_TRUE(both.has_value());
  // The URL-safe alphabet has no space, so the first one separates key and token. The empty
  // plaintext must come back as an empty string, which is distinct from nullopt.
  size_t sp = both->find(' ');
  ASSERT_NE(sp, std::string::npos);
  EXPECT_EQ(Fernet(both->substr(0, sp)).decrypt(both->substr(sp + 1)), "");
}

}  // namespace
}  // namespace ondrix
