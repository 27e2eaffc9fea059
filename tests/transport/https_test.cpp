#include "transport/https.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/failure.hpp"

namespace ravok {
namespace {

constexpr const char* not_https = "Ravok service URLs must use HTTPS";
constexpr const char* bad_url = "Invalid service URL";
constexpr const char* too_much = "Service URL must not contain credentials, query, or fragment";
constexpr const char* unsafe_path = "Path must be a safe relative path";
constexpr const char* unsafe_component = "Path contains an unsafe component";

HttpsTransport transport(const std::string& base_url, std::uint64_t bytes_per_second = 0) {
  return {base_url, {}, bytes_per_second};
}

TEST(QuoteUrl, KeepsUnreservedBytesAndWritesTheRestInUpperCase) {
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    constexpr std::string_view unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    char written[4] = {};
    std::snprintf(written, sizeof written, "%%%02X", static_cast<unsigned>(value));
    const std::string expected = unreserved.find(byte) != std::string_view::npos ? byte : written;
    EXPECT_EQ(quote_url(byte, false), expected) << value;
    EXPECT_EQ(quote_url(byte, true), byte == "/" ? "/" : expected) << value;
  }
}

TEST(QuoteUrl, TakesTextsOfAnyLength) {
  EXPECT_EQ(quote_url("", true), "");
  EXPECT_EQ(quote_url("", false), "");
  EXPECT_EQ(quote_url("a b/c%20+é", true), "a%20b/c%2520%2B%C3%A9");
  EXPECT_EQ(quote_url("a/../b", false), "a%2F..%2Fb");
}

TEST(ServiceUrl, EndsInASlashAndKeepsItsPath) {
  EXPECT_EQ(transport("https://example.test/a").url("x"), "https://example.test/a/x");
  EXPECT_EQ(transport("https://example.test/a/").url("x"), "https://example.test/a/x");
  EXPECT_EQ(transport("https://example.test").url("x"), "https://example.test/x");
  EXPECT_EQ(transport("https://example.test/").url("x"), "https://example.test/x");
  EXPECT_EQ(transport("https://example.test:8443/a/b").url("x/y"), "https://example.test:8443/a/b/x/y");
  EXPECT_EQ(transport("https://[::1]:8443").url("x"), "https://[::1]:8443/x");
}

TEST(ServiceUrl, HasAnOriginUpToItsFirstSlash) {
  EXPECT_EQ(transport("https://example.test").origin(), "https://example.test");
  EXPECT_EQ(transport("https://example.test/").origin(), "https://example.test");
  EXPECT_EQ(transport("https://example.test:8443/a/b/").origin(), "https://example.test:8443");
}

TEST(ServiceUrl, MustSayHttpsByteForByteBeforeAnythingIsParsed) {
  for (const char* url :
       {"HTTPS://example.test", "Https://example.test/", "http://example.test/", "https:/example.test",
        "https:example.test", "example.test", "", " https://example.test", "ftp://example.test", "file:///etc/passwd",
        "//example.test", "HTTPS://user@example.test/?x#a"}) {
    EXPECT_FAILURE(transport(url), "https_required", not_https) << url;
  }
}

TEST(ServiceUrl, MustBeAUrl) {
  for (const char* url : {"https://example.test:port/", "https://example.test:65536/", "https://exa mple.test/",
                          "https://[::1/", "https://example.test/\n", "https://example.test/\x01"}) {
    EXPECT_FAILURE(transport(url), "invalid_url", bad_url) << url;
  }
  EXPECT_FAILURE(transport(std::string("https://example.test/\0/a", 24)), "invalid_url", bad_url);
  EXPECT_FAILURE(transport(std::string("http://example.test/\0/a", 23)), "https_required", not_https);
}

// The library itself refuses an address without a host, before anyone can ask for it.
TEST(ServiceUrl, MustNameAHost) {
  for (const char* url : {"https://", "https://:443/", "https://?x", "https://#a", "https://user@/"}) {
    EXPECT_FAILURE(transport(url), "invalid_url", bad_url) << url;
  }
}

TEST(ServiceUrl, MustHoldNoCredentialsQueryOrFragment) {
  for (const char* url : {"https://user@example.test/", "https://user:password@example.test/",
                          "https://:password@example.test/", "https://@example.test/", "https://example.test/?x=1",
                          "https://example.test?x=1", "https://example.test/#a", "https://example.test/a?x#b"}) {
    EXPECT_FAILURE(transport(url), "invalid_url", too_much) << url;
  }
}

TEST(ServiceUrl, TakesAnAddressWithAnAtSignInItsPath) {
  EXPECT_EQ(transport("https://example.test/@a").url("x"), "https://example.test/@a/x");
}

TEST(ServiceUrl, BoundsTheRateBeforeItLooksAtTheAddress) {
  EXPECT_NO_THROW(transport("https://example.test", 1'073'741'824));
  EXPECT_FAILURE(transport("https://example.test", 1'073'741'825), "download_limit", "Download limit exceeds 1 GiB/s");
  EXPECT_FAILURE(transport("http://example.test", ~std::uint64_t{0}), "download_limit",
                 "Download limit exceeds 1 GiB/s");
}

TEST(RequestUrl, QuotesAPathThatMayBeTaken) {
  const HttpsTransport service = transport("https://example.test/a%20b");
  EXPECT_EQ(service.url("games/a b?#%.json"), "https://example.test/a%20b/games/a%20b%3F%23%25.json");
}

TEST(RequestUrl, RefusesAPathThatLeavesTheService) {
  const HttpsTransport service = transport("https://example.test/a");
  for (const char* path : {"", "/x", "a\\b"}) {
    EXPECT_FAILURE(service.url(path), "unsafe_path", unsafe_path) << path;
  }
  for (const char* path : {"..", "../x", "a/../x", "./x", "a//b", "https://other.test", "a:b"}) {
    EXPECT_FAILURE(service.url(path), "unsafe_path", unsafe_component) << path;
  }
  EXPECT_FAILURE(service.url("a/"), "unsafe_path", "Trailing path separator is not allowed");
  EXPECT_FAILURE(service.url(std::string_view("a\0b", 3)), "unsafe_path", unsafe_path);
}

TEST(RequestUrl, NeedsNoPathThatOtherSystemsWouldTake) {
  const HttpsTransport service = transport("https://example.test");
  EXPECT_EQ(service.url("con/a."), "https://example.test/con/a.");
}

TEST(HttpsTransport, RefusesAnEmptyQueryOrFragmentToo) {
  for (const char* base :
       {"https://example.test?", "https://example.test/?", "https://example.test/#", "https://example.test/a?#"}) {
    EXPECT_FAILURE(HttpsTransport(base, {}, 0), "invalid_url", too_much) << base;
  }
}

TEST(HttpsTransport, RefusesAHostBehindMoreSlashes) {
  EXPECT_FAILURE(HttpsTransport("https:///example.test/", {}, 0), "invalid_url", "URL must contain a hostname");
}

}  // namespace
}  // namespace ravok
