#include "publisher/signing/signing_key.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/signature.hpp"
#include "support/failure.hpp"

namespace ravok {
namespace {

constexpr const char* all_schemes =
    "rsassa-pss-sha256, rsassa-pss-sha384, rsassa-pss-sha512, ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, "
    "ecdsa-sha2-nistp521, ed25519, ml-dsa-44/1, ml-dsa-65/1, ml-dsa-87/1";

class SigningKeyOfScheme : public ::testing::TestWithParam<std::string> {};

TEST_P(SigningKeyOfScheme, SignsWhatTheClientVerifies) {
  const SigningKey key = SigningKey::generate(GetParam());
  EXPECT_EQ(key.key().at("scheme"), GetParam());
  EXPECT_EQ(key.id(), key_id(key.key()));
  const std::string signature = key.sign("payload");
  EXPECT_TRUE(verify_signature(key.key(), "payload", signature));
  EXPECT_FALSE(verify_signature(key.key(), "payloae", signature));
  EXPECT_FALSE(verify_signature(SigningKey::generate(GetParam()).key(), "payload", signature));
}

TEST_P(SigningKeyOfScheme, IsTheSameAfterItsDocument) {
  const SigningKey key = SigningKey::generate(GetParam());
  const SigningKey again = SigningKey::parse(parse_json(key.document().dump(), 65'536));
  EXPECT_EQ(again.key(), key.key());
  EXPECT_EQ(again.id(), key.id());
  EXPECT_TRUE(verify_signature(key.key(), "", again.sign("")));
}

TEST_P(SigningKeyOfScheme, KeepsThePrivatePartOutOfThePublicKey) {
  const SigningKey key = SigningKey::generate(GetParam());
  EXPECT_EQ(key.key().size(), 3u);
  EXPECT_EQ(key.key().at("keyval").size(), 1u);
  EXPECT_EQ(key.key().dump().find("PRIVATE"), std::string::npos);
}

TEST_P(SigningKeyOfScheme, IsOverwrittenInADocumentThatIsNoLongerNeeded) {
  Json document = SigningKey::generate(GetParam()).document();
  const Json before = document;
  const std::string& text = document.at("private").get_ref<const std::string&>();
  const char* const place = text.data();
  wipe_private(document);
  EXPECT_EQ(text.data(), place);
  EXPECT_EQ(text, std::string(before.at("private").get<std::string>().size(), '\0'));
  document["private"] = before.at("private");
  EXPECT_EQ(document, before);
}

TEST(SigningKey, IsNotLookedForInADocumentWithoutOne) {
  Json other = {{"private", 1}, {"public", "text"}};
  const Json before = other;
  wipe_private(other);
  EXPECT_EQ(other, before);
  Json list = Json::array({"private"});
  wipe_private(list);
  EXPECT_EQ(list, Json::array({"private"}));
}

INSTANTIATE_TEST_SUITE_P(EachScheme, SigningKeyOfScheme,
                         ::testing::Values("rsassa-pss-sha256", "rsassa-pss-sha384", "rsassa-pss-sha512",
                                           "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                           "ed25519", "ml-dsa-44/1", "ml-dsa-65/1", "ml-dsa-87/1"));

TEST(SigningKey, NamesTheSchemesThatThereAre) {
  EXPECT_FAILURE(SigningKey::generate("rsa"), "unknown_scheme",
                 "There is no scheme rsa; there are " + std::string(all_schemes));
}

TEST(SigningKey, RefusesADocumentThatIsNone) {
  const std::string no_key = "The file holds no signing key";
  const std::string malformed = "The signing key is malformed";
  const Json good = SigningKey::generate("ed25519").document();
  const auto with = [&](const char* name, const Json& value) {
    Json changed = good;
    changed[name] = value;
    return changed;
  };
  EXPECT_FAILURE(SigningKey::parse(Json()), "invalid_key", no_key);
  EXPECT_FAILURE(SigningKey::parse(Json::array()), "invalid_key", no_key);
  EXPECT_FAILURE(SigningKey::parse(with("more", 1)), "invalid_key", no_key);
  EXPECT_FAILURE(SigningKey::parse(with("schema_version", 2)), "invalid_key", no_key);
  EXPECT_FAILURE(SigningKey::parse(with("kind", "other")), "invalid_key", no_key);
  EXPECT_FAILURE(SigningKey::parse(with("scheme", "rsa")), "invalid_key", malformed);
  EXPECT_FAILURE(SigningKey::parse(with("scheme", 7)), "invalid_key", malformed);
  EXPECT_FAILURE(SigningKey::parse(with("private", 7)), "invalid_key", malformed);
  EXPECT_FAILURE(SigningKey::parse(with("private", std::string(65'537, 'x'))), "invalid_key", malformed);
}

TEST(SigningKey, RefusesAKeyOfAnotherSchemeAndTextThatIsNoKey) {
  const std::string other = "The signing key is not one of its scheme";
  Json document = SigningKey::generate("ed25519").document();
  document["scheme"] = "ecdsa-sha2-nistp256";
  EXPECT_FAILURE(SigningKey::parse(document), "invalid_key", other);
  document = SigningKey::generate("ecdsa-sha2-nistp256").document();
  document["scheme"] = "ecdsa-sha2-nistp384";
  EXPECT_FAILURE(SigningKey::parse(document), "invalid_key", other);
  document["scheme"] = "ed25519";
  EXPECT_FAILURE(SigningKey::parse(document), "invalid_key", other);
  document["private"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_FAILURE(SigningKey::parse(document), "invalid_key", other);
  document["private"] = "";
  EXPECT_FAILURE(SigningKey::parse(document), "invalid_key", other);
}

}  // namespace
}  // namespace ravok
