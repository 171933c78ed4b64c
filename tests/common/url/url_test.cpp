// The parser's failure texts, which callers show inside their own messages, and the accessors callers use.
#include "common/url/url.hpp"

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using lumo::url::parse;

struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(UrlErrors, FailureTexts) {
  const ErrorCase cases[] = {
      {"https://", "empty host"},
      {"https:", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://\xC2\xAD/", "empty host"},  // a soft hyphen maps to nothing
      {"192.168.1.5:8080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://a:99999", "invalid port number"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8o/", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://a b", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"sc://a^b/", "invalid domain character"},  // opaque host
      {"http://\xC3\xBC<x/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"http://%ff/", "invalid international domain name"},  // decodes to ill-formed UTF-8, so U+FFFD
      {"http://\xEF\xBF\xBD.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.input);
    ASSERT_FALSE(result) << c.input << " parsed as " << result->href();
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

TEST(UrlErrors, RelativeAgainstCannotBeABaseBase) {
  const auto base = parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  const auto result = parse("other", &*base);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "relative URL with a cannot-be-a-base base");
  // A fragment alone is still allowed against such a base.
  const auto fragment = parse("#top", &*base);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->href(), "mailto:someone@example.com#top");
}

TEST(Url, HostPortLooksLikeSchemeWithOpaquePath) {
  const auto url = parse("localhost:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "localhost");
  EXPECT_TRUE(url->has_opaque_path());
  EXPECT_EQ(url->pathname(), "8080");
  EXPECT_FALSE(url->host());
}

TEST(Url, SchemeAndHostAreLowerCasedAndDefaultPortElided) {
  const auto url = parse("  HTTPS://User:Pw@Example.COM:443/a/../b?q=1#f \n");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_FALSE(url->port());
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->pathname(), "/b");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#f");
  EXPECT_EQ(url->origin(), "https://example.com");
  EXPECT_EQ(url->href(), "https://User:Pw@example.com/b?q=1#f");
  EXPECT_TRUE(url->is_special());
}

TEST(Url, PortOrDefault) {
  EXPECT_EQ(parse("ws://h:8080/")->port_or_default(), 8080);
  EXPECT_EQ(parse("wss://h/")->port_or_default(), 443);
  EXPECT_EQ(parse("http://h/")->port_or_default(), 80);
  EXPECT_EQ(parse("sc://h/")->port_or_default(), std::nullopt);
  EXPECT_EQ(parse("file:///tmp/x")->port_or_default(), std::nullopt);
}

TEST(Url, IllFormedUtf8IsReplacedNotPassedThrough) {
  const auto url = parse("http://h/a\xFF" "b?\xC3");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://h/a%EF%BF%BDb?%EF%BF%BD");
}

TEST(Url, HostKinds) {
  EXPECT_EQ(parse("http://0x7f.1/")->host(), "127.0.0.1");
  EXPECT_EQ(parse("http://[0:0:0:0:0:0:0:1]:9000/")->host(), "[::1]");
  EXPECT_EQ(parse("http://B\xC3\xBC" "cher.de/")->host(), "xn--bcher-kva.de");
  EXPECT_EQ(parse("sc://H%41st/")->host(), "H%41st");  // opaque hosts keep case and escapes
  EXPECT_EQ(parse("file://localhost/C|/x")->href(), "file:///C:/x");
}

TEST(UrlSetters, ProtocolKeepsSpecialness) {
  auto url = parse("http://a:443/p");
  ASSERT_TRUE(url);
  url->set_protocol("https");
  EXPECT_EQ(url->href(), "https://a/p");  // 443 is now the default port
  url->set_protocol("sc");
  EXPECT_EQ(url->href(), "https://a/p");
  url->set_protocol("wss:ignored");
  EXPECT_EQ(url->href(), "wss://a/p");
}

TEST(UrlSetters, PathnameIgnoredOnOpaquePath) {
  auto url = parse("mailto:x@y");
  ASSERT_TRUE(url);
  url->set_pathname("/other");
  EXPECT_EQ(url->href(), "mailto:x@y");
  auto web = parse("http://a/b?q");
  ASSERT_TRUE(web);
  web->set_pathname("c d/../e?#");
  EXPECT_EQ(web->href(), "http://a/e%3F%23?q");
}

// Hyphens anywhere are allowed (no CheckHyphens), also in labels that need Punycode.
TEST(DomainToAscii, HyphenRulesOff) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"-\xC3\xBC.de", "xn----eha.de"},
      {"\xC3\xBC-.de", "xn----dha.de"},
      {"ab--\xC3\xBC", "xn--ab---3ra"},
      {"A-\xC3\x9C-b", "xn--a--b-1ra"},
      {"-x.\xC3\x9F", "-x.xn--zca"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumo::url::domain_to_ascii(c.input), c.output) << c.input;
  EXPECT_FALSE(lumo::url::domain_to_ascii("xn--\xC3\xBC-"));  // an ACE prefix on a Unicode label stays invalid
}

TEST(DomainToAscii, LenientAndStrict) {
  EXPECT_EQ(lumo::url::domain_to_ascii("Fa\xC3\x9F.de"), "xn--fa-hia.de");
  EXPECT_EQ(lumo::url::domain_to_ascii("a_b.EXAMPLE"), "a_b.example");
  EXPECT_FALSE(lumo::url::domain_to_ascii("a_b.example", true));
  EXPECT_EQ(lumo::url::domain_to_ascii("b\xC3\xBC" "cher.de", true), "xn--bcher-kva.de");
  EXPECT_FALSE(lumo::url::domain_to_ascii(std::string(64, 'a') + ".com", true));
  EXPECT_EQ(lumo::url::domain_to_ascii("a b").error(), "invalid domain character");
  EXPECT_EQ(lumo::url::domain_to_ascii("\xC3\xBC<x").error(), "invalid domain character");
  EXPECT_EQ(lumo::url::domain_to_ascii("\xC3\xBC_x"), "xn--_x-wka");
  EXPECT_EQ(lumo::url::domain_to_ascii("").error(), "empty host");
  EXPECT_EQ(lumo::url::domain_to_ascii("\xFF").error(), "invalid international domain name");
}

struct AsciiCase {
  const char* input;
  const char* output;
};

// Symbols, emoji and other code points that UTS #46 keeps though IDNA2008 disallows them.
TEST(DomainToAscii, SymbolsAndEmoji) {
  const AsciiCase cases[] = {
      {"%e2%98%83", "xn--n3h"},                       // U+2603, percent-encoded in the URL
      {"\xF0\x9F\x92\xA9.la", "xn--ls8h.la"},          // U+1F4A9
      {"a\xC2\xAB" "b", "xn--ab-zda"},                   // U+00AB
      {"\xE2\x99\xA5.net", "xn--g6h.net"},              // U+2665
      {"x\xE2\x80\xA0." "example", "xn--x-xhn.example"},  // U+2020
  };
  for (const auto& c : cases) {
    const auto url = parse(std::string("https://") + c.input + "/");
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->host(), c.output) << c.input;
  }
}

// Mappings that changed after Unicode 15.0, whose tables ICU 72 carries.
TEST(DomainToAscii, NewerUnicodeMappings) {
  const AsciiCase cases[] = {
      {"\xE1\xBA\x9E.com", "xn--zca.com"},             // U+1E9E to U+00DF, not "ss"
      {"\xD3\x80.com", "xn--s5a.com"},                  // U+04C0 to U+04CF
      {"\xE1\x82\xA0.ge", "xn--rkj.ge"},               // U+10A0 to U+2D00
      {"\xE2\x84\xB2.com", "xn--73g.com"},             // U+2132 to U+214E
      {"\xF0\xAF\xA1\xA8.com", "xn--snl.com"},         // U+2F868 to U+36FC
      {"a\xE2\x81\xA1" "b\xE2\x81\xAB" "c.\xC3\xBC", "abc.xn--tda"},  // U+2061 and U+206B are ignored
      {"look\xE1\xA0\x8E" "out.net", "lookout.net"},     // U+180E is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(lumo::url::domain_to_ascii(c.input), c.output) << c.input;
  // Code points that stay disallowed next to them.
  EXPECT_FALSE(lumo::url::domain_to_ascii("look\xE2\x80\xAEout.net"));  // U+202E
  EXPECT_FALSE(lumo::url::domain_to_ascii("look\xF3\xA0\x80\x81out.net"));  // U+E0001
}

// Without CheckHyphens, only a label whose Punycode decodes to an "xn--" prefix is refused.
TEST(DomainToAscii, DecodedAcePrefixRefused) {
  EXPECT_FALSE(lumo::url::domain_to_ascii("xn--xn---3ra.\xC3\xBC"));  // decodes to "xn--ü"
  EXPECT_EQ(lumo::url::domain_to_ascii("xn--ab---3ra.\xC3\xBC"), "xn--ab---3ra.xn--tda");  // "ab--ü"
  EXPECT_EQ(lumo::url::domain_to_ascii("xn--xn---3ra"), "xn--xn---3ra");  // ASCII names are only lower-cased
}

// No length limits: long labels and names come out whole, longer than twice the input.
TEST(DomainToAscii, LongNames) {
  std::string input;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    input += "\xC3\xBC.";
    expected += "xn--tda.";
  }
  EXPECT_EQ(lumo::url::domain_to_ascii(input), expected);
  const std::string label(200, 'a');
  EXPECT_EQ(lumo::url::domain_to_ascii(label + "\xC3\xBC"), "xn--" + label + "-3ru");
}

// Names of many labels convert label by label as a whole name would, with the full stops that
// mapping makes, and with the bidi rule over every label once any label is right-to-left.
TEST(DomainToAscii, NamesOfManyLabels) {
  auto times = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string alef = "\xD7\x90";     // right-to-left
  const std::string e = "\xC3\xA9";        // é
  const std::string many = times(e + ".", 1000);  // several kilobytes of non-ASCII labels
  const std::string many_ascii = times("xn--9ca.", 1000);
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> output;  // nullopt: refused
  };
  const Case cases[] = {
      {"labels that grow more than twice", times(e + ".", 320'000) + "com", times("xn--9ca.", 320'000) + "com"},
      {"final full stop", many, many_ascii},
      {"ideographic full stops", times(e + "\xE3\x80\x82", 1000) + "com", many_ascii + "com"},
      {"fullwidth and halfwidth ideographic full stops", times(e + "\xEF\xBC\x8E" + e + "\xEF\xBD\xA1", 500) + "com",
       many_ascii + "com"},
      {"right-to-left first, passing labels after", alef + "." + many + "com", "xn--4db." + many_ascii + "com"},
      {"no right-to-left label: the rule does not apply", "1a." + many + "com", "1a." + many_ascii + "com"},
      {"right-to-left first, a label breaking the rule far after it", alef + "." + many + "1a", std::nullopt},
      {"a label breaking the rule, right-to-left far after it", "1a." + many + alef, std::nullopt},
      {"a right-to-left label breaking the rule itself", many + alef + "\xD9\xA0" "1", std::nullopt},
      {"a disallowed character far along", many + "a\xE2\x80\xAE" "b", std::nullopt},  // U+202E
      {"joiner without a virama far along", many + "a\xE2\x80\x8D" "b", std::nullopt},  // U+200D
  };
  for (const auto& c : cases) {
    auto got = lumo::url::domain_to_ascii(c.input);
    if (c.output) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_TRUE(*got == *c.output) << c.what;  // not printed: megabytes
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
  // Wherever the runs end, the labels come out as each does alone.
  std::string input, expected;
  for (int k = 0; k < 3000; ++k) {
    const std::string label = std::string(static_cast<std::size_t>(k % 61), 'a') + e;
    input += label + (k % 2 ? "." : "\xE3\x80\x82");
    expected += *lumo::url::domain_to_ascii(label) + ".";
  }
  EXPECT_EQ(lumo::url::domain_to_ascii(input + "com"), expected + "com");
  // In a URL, the way the page's commands meet it.
  auto url = parse("http://" + times(e + ".", 320'000) + "com/");
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(url->host());
  EXPECT_EQ(url->host()->size(), 320'000u * 8 + 3);
}

}  // namespace

// Long names go to ICU in runs; the result must be the one that converting the whole name in one
// call gives. Random names of a few kilobytes, with a few labels that matter far from each other
// (right-to-left letters, Arabic and European digits, combining marks, joiners, the four label
// separators and empty labels).
TEST(DomainToAscii, RunsAgreeWithOneCall) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  ASSERT_TRUE(U_SUCCESS(status));
  constexpr std::uint32_t waived = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                   UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  auto one_call = [&](const std::string& name) -> std::optional<std::string> {
    std::string out(name.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode st = U_ZERO_ERROR;
    const std::int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<std::int32_t>(name.size()),
                                                  out.data(), static_cast<std::int32_t>(out.size()), &info, &st);
    if (U_FAILURE(st) || (info.errors & ~waived) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  // Whole labels: most pass anywhere; the others break the bidi rule only in a name that has a
  // right-to-left label somewhere, possibly kilobytes away, or break a rule of their own.
  const std::vector<std::string> common = {"a", "bc", "xyz", "a1", "a-b", "\xC3\xA9", "\xC3\xA9t\xC3\xA9", "xn--9ca"};
  const std::vector<std::string> rare = {
      "\xD7\x90", "\xD7\x90\xD7\x91", "\xD7\x90" "1",  // Hebrew: passing right-to-left labels
      "\xD8\xA8\xD9\xA0",                                   // Arabic beh, Arabic-Indic digit
      "\xD9\xA0", "\xD9\xA0\xD8\xA8",                     // starting with an Arabic number
      "1a", "0", "1\xC3\xA9",                                 // starting with a European digit
      "a\xD7\x90",                                           // mixed directions
      "\xD7\x90" "1\xD9\xA0",                              // European and Arabic digits together
      "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D",          // ka virama ZWJ: passes
      "a\xE2\x80\x8D",                                      // ZWJ without a virama
      "\xCC\x81" "a",                                        // leading combining mark
      "xn--4db", "-a", "a-",
  };
  const std::vector<std::string> separators = {".", "..", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::mt19937 rng(12345);
  int refused = 0, passed = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string name;
    const std::size_t size = 900 + rng() % 2600;
    const std::size_t rare_count = rng() % 4;
    std::vector<std::size_t> rare_at;  // byte offsets where a rare label goes
    for (std::size_t k = 0; k < rare_count; ++k) rare_at.push_back(rng() % size);
    std::sort(rare_at.begin(), rare_at.end());
    std::size_t next_rare = 0;
    while (name.size() < size) {
      if (next_rare < rare_at.size() && name.size() >= rare_at[next_rare]) {
        name += rare[rng() % rare.size()];
        ++next_rare;
      } else {
        name += common[rng() % common.size()];
      }
      name += rng() % 8 == 0 ? separators[rng() % separators.size()] : ".";
    }
    name += round % 2 ? "com" : "\xC3\xA9";
    const auto expected = one_call(name);
    const auto got = lumo::url::domain_to_ascii(name);
    if (expected) {
      ++passed;
      ASSERT_TRUE(got) << "round " << round << ": " << got.error() << "\n" << name;
      ASSERT_EQ(*got, *expected) << "round " << round;
    } else {
      ++refused;
      ASSERT_FALSE(got) << "round " << round << "\n" << name;
    }
  }
  uidna_close(idna);
  EXPECT_GT(passed, 20);
  EXPECT_GT(refused, 20);
}
