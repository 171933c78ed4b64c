#include "common/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace lumo::crypto {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct DigestCase {
  std::string input;
  const char* sha256;
  const char* sha1;
};

TEST(Digest, KnownVectors) {
  const std::string million_a(1000000, 'a');
  const DigestCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.sha256);
    EXPECT_EQ(sha1_hex(c.input), c.sha1);
    const Bytes b = bytes_of(c.input);
    EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(b)), c.sha256);
    EXPECT_EQ(sha1_hex(std::span<const std::uint8_t>(b)), c.sha1);
    EXPECT_EQ(to_hex(sha256(c.input)), c.sha256);
  }
}

TEST(Digest, RawSha256FeedsBase64LikeObsAuthentication) {
  // Base64(SHA-256("abc")), the shape of the obs-websocket secret.
  EXPECT_EQ(base64_encode(sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64, LongInputHasNoLineBreaksAndRoundTrips) {
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = base64_encode(data);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
  auto back = base64_decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "Zg==Zg==", "Zh==", "Zm9=", "Zm=v", "@@@@"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

TEST(Z85, SpecVectorAndLengthRule) {
  const Bytes hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  auto text = z85_encode(hello);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "HelloWorld");

  const Bytes key(16, 0xff);
  auto key_text = z85_encode(key);
  ASSERT_TRUE(key_text.has_value());
  EXPECT_EQ(key_text->size(), 20u);
  EXPECT_EQ(*key_text, "%nSc0%nSc0%nSc0%nSc0");

  EXPECT_FALSE(z85_encode(Bytes(3)).has_value());
  EXPECT_EQ(z85_encode(Bytes{}).value(), "");
}

TEST(Random, BytesHaveRequestedLengthAndDiffer) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0).value().empty());
}

TEST(Uuid, FormatVersionAndVariant) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace lumo::crypto
