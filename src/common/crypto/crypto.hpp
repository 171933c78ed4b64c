// Digests, Base64, Z85, random bytes and UUIDs over OpenSSL.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);

// Lower-case hexadecimal digests.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::span<const std::uint8_t> data);
std::string sha1_hex(std::string_view data);

// Lower-case hexadecimal text of `data`.
std::string to_hex(std::span<const std::uint8_t> data);

// RFC 4648 Base64 with the standard alphabet and '=' padding, on one line.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict decoding: the standard alphabet, padded to a multiple of 4, no white space.
Result<Bytes> base64_decode(std::string_view text);

// ZeroMQ Z85 (RFC 32/Z85); the input length must be a multiple of 4.
Result<std::string> z85_encode(std::span<const std::uint8_t> data);

// `n` bytes from the operating system's cryptographic random source.
Result<Bytes> random_bytes(std::size_t n);

// A random (version 4, RFC 4122 variant) UUID: lower-case 8-4-4-4-12 hexadecimal.
std::string uuid_v4();

}  // namespace lumo::crypto
