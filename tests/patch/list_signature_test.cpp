// Signed patch lists: Ed25519 as RFC 8032 gives it, the one-line texts of
// keys and signatures, and the check of a list against one or two keys.
#include "patch/list_signature.h"
#include "platform/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads N bytes from hex text, two digits to a byte: for i = 1 it takes characters 2 and 3. N is
// given by the caller, 32 for seeds and keys and 64 for signatures. Digits past 2 * N are ignored,
// and a text that ends before a byte's first digit makes std::stoi or substr throw, which fails
// the test.
template <std::size_t N> std::array<unsigned char, N> fromHex(const std::string &hex) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The first two test vectors of RFC 8032 (section 7.1): the keys and
// signatures any other Ed25519 implementation gives.
TEST(Ed25519, MatchesTheRfcTestVectors) {
  struct Vector {
    std::string seed, publicKey, message, signature;
  } const vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
  };
  for (const Vector &v : vectors) {
    const auto seed = fromHex<32>(v.seed);
    EXPECT_EQ(platform::ed25519PublicKeyOf(seed), fromHex<32>(v.publicKey));
    // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes. That is
    // why the signature can be compared with the published one byte for byte, not just verified.
    const auto signature = platform::ed25519Sign(seed, v.message.data(), v.message.size());
    ASSERT_TRUE(signature);
    EXPECT_EQ(*signature, fromHex<64>(v.signature));
    // Verifies with the published key, not the derived one, so this check does not lean on
    // ed25519PublicKeyOf.
    EXPECT_TRUE(platform::ed25519Verify(fromHex<32>(v.publicKey), v.message.data(), v.message.size(), *signature));
  }
}

TEST(ListKeys, TextsAreOneLineAndReadBack) {
  const auto seed = platform::ed25519NewSeed();
  ASSERT_TRUE(seed);
  const auto key = platform::ed25519PublicKeyOf(*seed);
  ASSERT_TRUE(key);
  const std::string publicText = formatPublicKey(*key);
  // 8 characters of "ed25519:" and two hex digits for each of the 32 key bytes, 72 in all. The
  // case cut to 70 characters below therefore lacks the last byte.
  EXPECT_EQ(publicText.size(), 8u + 64u);
  EXPECT_EQ(publicText.rfind("ed25519:", 0), 0u);
  EXPECT_EQ(parsePublicKey(publicText), key);
  EXPECT_EQ(parsePublicKey(publicText + "\r\n"), key);
  EXPECT_EQ(parseSecretKey(formatSecretKey(*seed) + "\n"), seed);
  // One text is never taken for another.
  EXPECT_FALSE(parseSecretKey(publicText));
  EXPECT_FALSE(parsePublicKey(formatSecretKey(*seed)));

  std::vector<platform::Ed25519PublicKey> keys;
  std::string error;
  // One or two keys separated by a space are taken, and the same key twice counts as two. A third
  // key, a digit outside hex or a good key followed by another word fails the whole text. The
  // count is compared just for texts that parse.
  struct Case {
    std::string text;
    bool ok;
    size_t count;
  } const cases[] = {
      {"", true, 0},
      {publicText, true, 1},
      {publicText + " " + publicText, true, 2},
      {publicText + " " + publicText + " " + publicText, false, 0},
      {publicText.substr(0, 70), false, 0},
      {"ed25519:" + std::string(64, 'g'), false, 0},
      {publicText + " junk", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The vector is shared by the cases, so it is emptied to make the count that of this text
    // alone.
    keys.clear();
    EXPECT_EQ(parsePublicKeys(c.text, keys, error), c.ok) << error;
    if (c.ok) EXPECT_EQ(keys.size(), c.count);
  }
}

// A list verifies only with its own signature of its exact bytes, made by a
// key the launcher trusts; two keys are trusted while keys are changed.
TEST(ListSignature, HoldsTheExactBytesToTheTrustedKeys) {
  const auto oldSeed = *platform::ed25519NewSeed(), newSeed = *platform::ed25519NewSeed();
  const auto oldKey = *platform::ed25519PublicKeyOf(oldSeed), newKey = *platform::ed25519PublicKeyOf(newSeed);
  const std::string list = "1 FLD p1.rar sha256=" + std::string(64, 'a') + "\n";
  const auto signFile = [](const platform::Ed25519Seed &seed, const std::string &text) {
    return formatSignature(*platform::ed25519Sign(seed, text.data(), text.size())) + "\n";
  };
  const std::string good = signFile(oldSeed, list);
  std::string flipped = good;
  // Puts a different digit in place of the one at 40: '0' becomes '1', anything else becomes '0'.
  // The text stays well formed, so the case must end in Mismatch, not Malformed.
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  struct Case {
    const char *name;
    std::string list, signature;
    std::vector<platform::Ed25519PublicKey> keys;
    // Valid needs one key of the list to fit, in whatever position. Mismatch is a readable
    // signature that fits no key, Malformed a text that cannot be read as a signature.
    ListSignatureCheck expected;
  } const cases[] = {
      {"its own signature", list, good, {oldKey}, ListSignatureCheck::Valid},
      {"with CR LF", list, good.substr(0, good.size() - 1) + "\r\n", {oldKey}, ListSignatureCheck::Valid},
      {"rotation: the old key still trusted", list, good, {newKey, oldKey}, ListSignatureCheck::Valid},
      {"rotation: signed with the new key", list, signFile(newSeed, list), {oldKey, newKey}, ListSignatureCheck::Valid},
      {"rotation over: the old key dropped", list, good, {newKey}, ListSignatureCheck::Mismatch},
      {"the signature of another list", list + "2 FLD evil.rar*\n", good, {oldKey}, ListSignatureCheck::Mismatch},
      {"a line ending changed",
       "1 FLD p1.rar sha256=" + std::string(64, 'a') + "\r\n",
       good,
       {oldKey},
       ListSignatureCheck::Mismatch},
      {"one digit changed", list, flipped, {oldKey}, ListSignatureCheck::Mismatch},
      {"truncated", list, good.substr(0, 100), {oldKey}, ListSignatureCheck::Malformed},
      {"empty", list, "", {oldKey}, ListSignatureCheck::Malformed},
      {"an HTML page", list, "<html><body>parked</body></html>\n", {oldKey}, ListSignatureCheck::Malformed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkListSignature(c.list, c.signature, c.keys), c.expected);
  }
}

} // namespace
