/*
 * Implements the digest, hex, Base64, Z85, random-byte and UUID helpers on OpenSSL's EVP, encode
 * and RAND calls. Each string overload views its text as bytes through as_bytes and forwards to
 * the span version, and each hex digest is the byte digest passed through to_hex. Failures a
 * caller can act on come back as a failed Result with a message. digest ignores the return of
 * EVP_Digest, and uuid_v4 falls back to std::random_device when RAND_bytes fails.
 */
#include "common/crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <random>

namespace lumo::crypto {

namespace {

// Views the characters in place as unsigned bytes without copying, so the span is valid only as
// long as the text it views.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest fails only on allocation failure or an unavailable algorithm; neither can be
  // recovered from here, and both digests are in OpenSSL's default provider.
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// Takes the oldest error from this thread's OpenSSL error queue; the text is cut to fit 255
// characters plus the NUL in buf.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

constexpr char kZ85Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Maps a standard-alphabet character to its 6-bit value 0..63, and anything else, '=' included, to
// -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), data); }
Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Sha1Digest sha1(std::span<const std::uint8_t> data) { return digest<20>(EVP_sha1(), data); }
Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha1_hex(std::span<const std::uint8_t> data) { return to_hex(sha1(data)); }
std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High nibble first: the byte 0xA5 gives 'a' then '5'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in chunks of a multiple of 3 bytes.
  constexpr std::size_t chunk = 3 * (1u << 20);
  // Four characters per started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  // Each chunk but the last is a multiple of 3 bytes long, so '=' padding can appear only at the
  // very end of the output.
  for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, data.size() - pos);
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4 + 1);  // room for the terminating NUL it writes
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start), data.data() + pos,
                                        static_cast<int>(n));
    out.resize(start + static_cast<std::size_t>(written));
  }
  return out;
}

std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid Base64: length is not a multiple of 4");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // '=' is accepted only in the last group, in its third or fourth place; anywhere else it
    // reaches base64_value and fails as an unexpected character.
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, any later character other than '=' fails, so "QQ=A" is refused.
      if (pad > 0) return fail("invalid Base64: data after padding");
      v[k] = base64_value(c);
      if (v[k] < 0) return fail("invalid Base64: unexpected character");
    }
    // Packs the four 6-bit values into 24 bits: "QQ==" gives 16, 16, 0, 0, so n = 0x410000, pad is
    // 2, and only the byte 0x41 is kept.
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                            std::uint32_t(v[3]);
    // Canonical form only: the bits that padding drops must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return fail("invalid Base64: non-zero padding bits");
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Result<std::string> z85_encode(std::span<const std::uint8_t> data) {
  if (data.size() % 4 != 0) return fail("Z85 input length must be a multiple of 4");
  std::string out;
  out.reserve(data.size() / 4 * 5);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    // Reads four bytes as a big-endian 32-bit value and writes it as five base-85 digits, most
    // significant first; 85^5 exceeds 2^32, so five digits always suffice.
    std::uint32_t value = (std::uint32_t(data[i]) << 24) | (std::uint32_t(data[i + 1]) << 16) |
                          (std::uint32_t(data[i + 2]) << 8) | std::uint32_t(data[i + 3]);
    char block[5];
    for (int k = 4; k >= 0; --k) {
      block[k] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  std::size_t pos = 0;
  while (pos < n) {
    // RAND_bytes takes an int length, so the buffer is filled in steps of at most INT_MAX bytes; n
    // == 0 returns an empty vector without calling it.
    const std::size_t step = std::min<std::size_t>(n - pos, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + pos, static_cast<int>(step)) != 1)
      return fail("random source failed: " + openssl_error_text());
    pos += step;
  }
  return out;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // A UUID needs uniqueness, not secrecy: fall back to the kernel source through random_device.
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, leaving 122 random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace lumo::crypto
