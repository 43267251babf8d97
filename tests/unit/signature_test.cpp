#include "updater/descriptors/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "publish/signing.h"
#include "support/ed25519_reference.h"
#include "support/release_signer.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using Bytes32 = std::array<unsigned char, 32>;

std::string hex_of(std::string_view bytes) {
  return encode_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
std::string hex_of(const Bytes32& bytes) { return encode_hex(bytes.data(), bytes.size()); }

std::string from_hex(std::string_view hex) {
  auto bytes = decode_hex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

Bytes32 bytes32(std::string_view hex) {
  Bytes32 out{};
  const std::string raw = from_hex(hex);
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string str(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

const std::string kPath = "/releases/latest.json";
const std::string kInvalid = "SIGNATURE INVALID for /releases/latest.json - refusing to continue";
const std::string kDecompress = "signature error: Cannot decompress Edwards point";

// Encodings of points of small order: the neutral element (0, 1), the point
// of order 2 (0, -1), the two of order 4 (y = 0) and one of order 8.
const std::string kNeutral = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kOrder2 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const std::string kOrder4 = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string kOrder4Negative = "0000000000000000000000000000000000000000000000000000000000000080";
const std::string kOrder8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
// Not valid encodings: y = p, y = p + 1, y = 2^255 - 1, and x = 0 with a sign bit.
const std::string kYEqualsP = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const std::string kYEqualsPPlus1 = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const std::string kYAllOnes = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const std::string kNeutralSigned = "0100000000000000000000000000000000000000000000000000000000000080";
const std::string kOrder2Signed = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// The group order L, little-endian.
const Bytes32 kL = bytes32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// A signer that exposes the secret scalar, to build signatures that honest
// signing never makes.
struct Forger {
  SecretKey key;
  Bytes32 a{};  // the secret scalar, reduced mod L
  Bytes32 A{};  // its public key

  explicit Forger(const SecretKey& k) : key(k), A(k.public_key()) {
    unsigned char h[64];
    crypto_hash_sha512(h, k.seed().data(), k.seed().size());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    std::fill(h + 32, h + 64, 0);
    crypto_core_ed25519_scalar_reduce(a.data(), h);
  }

  static Bytes32 challenge(const Bytes32& R, const Bytes32& key_bytes, std::string_view body) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, R.data(), R.size());
    crypto_hash_sha512_update(&st, key_bytes.data(), key_bytes.size());
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    unsigned char h[64];
    crypto_hash_sha512_final(&st, h);
    Bytes32 k;
    crypto_core_ed25519_scalar_reduce(k.data(), h);
    return k;
  }

  // R = [r]B for a fresh r, S = r + k*a, with k hashed over `key_bytes`
  // (which may differ from A); retries until accept(k) holds.
  template <class Accept>
  std::string sign_as(const Bytes32& key_bytes, std::string_view body, Accept accept) const {
    for (;;) {
      Bytes32 r, R;
      crypto_core_ed25519_scalar_random(r.data());
      if (crypto_scalarmult_ed25519_base_noclamp(R.data(), r.data()) != 0) continue;
      const Bytes32 k = challenge(R, key_bytes, body);
      if (!accept(k)) continue;
      Bytes32 ka, S;
      crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
      crypto_core_ed25519_scalar_add(S.data(), r.data(), ka.data());
      return str(R.data(), 32) + str(S.data(), 32);
    }
  }

  // A signature with the given R bytes that meets [S]B - [k]A = neutral
  // element: S = k*a.
  std::string sign_with_neutral_difference(const Bytes32& R, std::string_view body) const {
    const Bytes32 k = challenge(R, A, body);
    Bytes32 S;
    crypto_core_ed25519_scalar_mul(S.data(), k.data(), a.data());
    return str(R.data(), 32) + str(S.data(), 32);
  }
};

// R = [r]B, S = r: meets the equation for a key T exactly when [k]T is the
// neutral element, which for a point of order 8 means 8 divides k.
std::string signature_for_torsion_key(const Bytes32& T, std::string_view body) {
  for (;;) {
    Bytes32 r, R;
    crypto_core_ed25519_scalar_random(r.data());
    if (crypto_scalarmult_ed25519_base_noclamp(R.data(), r.data()) != 0) continue;
    if ((Forger::challenge(R, T, body)[0] & 7) != 0) continue;
    return str(R.data(), 32) + str(r.data(), 32);
  }
}

// Adds L to the little-endian 256-bit S.
std::string with_s_plus_l(std::string sig) {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += static_cast<unsigned char>(sig[32 + i]) + kL[i];
    sig[32 + i] = static_cast<char>(carry & 0xFF);
    carry >>= 8;
  }
  return sig;
}

std::string verdict_text(test::Ed25519Reference::Verdict verdict) {
  switch (verdict) {
    case test::Ed25519Reference::Verdict::Valid:
      return "";
    case test::Ed25519Reference::Verdict::KeyNotAPoint:
      return kDecompress;
    case test::Ed25519Reference::Verdict::Invalid:
      return kInvalid;
  }
  return "?";
}

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(SignatureTest, Rfc8032Vectors) {
  struct Case {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
       "28dc027beceea1ec40a"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac"
       "17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes32 seed = bytes32(c.seed);
    const SecretKey key(seed);
    EXPECT_EQ(public_key_hex(key.public_key()), c.public_key);
    const std::string message = from_hex(c.message);
    const Signature signature = sign_bytes(key, message);
    EXPECT_EQ(encode_hex(signature.data(), signature.size()), c.signature);
    auto verified = verify_descriptor(kPath, message, from_hex(c.signature), c.public_key);
    EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error());
  }
}

TEST_F(SignatureTest, VerificationRefusesExactlyWhatTheStrictCheckRefuses) {
  const Forger signer(generate_keypair().secret_key);
  const std::string key = public_key_hex(signer.A);
  const std::string body = "{\"version\":\"1.4.2\",\"manifest\":\"/releases/manifest-1.4.2.json\"}";
  const std::string good = str(sign_bytes(signer.key, body).data(), SIGNATURE_BYTES);
  const std::string other_descriptor = "{\"version\":\"1.4.2\",\"files\":[]}";

  std::string changed_body = body;
  changed_body[10] ^= 0x01;
  std::string top_bit = good;
  top_bit[63] = static_cast<char>(top_bit[63] | 0x80);

  // An R that is not a point: the first y (2, 3, ...) that does not decode.
  std::string not_a_point;
  for (unsigned char y = 2; not_a_point.empty(); ++y) {
    std::string candidate(32, '\0');
    candidate[0] = static_cast<char>(y);
    auto decoded = decode_public_key(hex_of(candidate));
    if (!decoded && decoded.error() == kDecompress) not_a_point = candidate;
  }

  // R is the neutral element and S = k*a, so [S]B - [k]A encodes to R's
  // bytes exactly: only the small-order test refuses it.
  const Bytes32 neutral = bytes32(kNeutral);
  const std::string small_order_r = signer.sign_with_neutral_difference(neutral, body);
  // The same with the neutral element written non-canonically (y = p + 1).
  const std::string non_canonical_r = signer.sign_with_neutral_difference(bytes32(kYEqualsPPlus1), body);

  // Keys of small order with signatures that meet the equation: under the
  // neutral key any signature R = [r]B, S = r holds for any body.
  const std::string neutral_key_sig = signature_for_torsion_key(neutral, body);
  const std::string order8_key_sig = signature_for_torsion_key(bytes32(kOrder8), body);

  // A key of mixed order, A + T with T of order 8: it decodes, is not of small
  // order, and [k](A + T) = [k]A exactly when 8 divides k.
  Bytes32 mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), signer.A.data(), bytes32(kOrder8).data()), 0);
  const auto multiple_of_8 = [](const Bytes32& k) { return (k[0] & 7) == 0; };
  const auto not_multiple_of_8 = [](const Bytes32& k) { return (k[0] & 7) != 0; };
  const std::string mixed_key_k8 = signer.sign_as(mixed, body, multiple_of_8);
  const std::string mixed_key_other_k = signer.sign_as(mixed, body, not_multiple_of_8);

  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string key;
    std::string error;  // empty: verifies
  };
  const Case cases[] = {
      {"the publisher's signature", body, good, key, ""},
      {"upper-case key digits", body, good,
       [&] {
         std::string upper = key;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       ""},
      {"65-byte signature file (a trailing newline)", body, good + "\n", key,
       "/releases/latest.json.sig: expected 64 bytes, got 65"},
      {"signature written as 128 hex digits", body, hex_of(good), key,
       "/releases/latest.json.sig: expected 64 bytes, got 128"},
      {"empty signature file", body, "", key, "/releases/latest.json.sig: expected 64 bytes, got 0"},
      {"the length is checked before the key", body, good.substr(0, 63), "xyz",
       "/releases/latest.json.sig: expected 64 bytes, got 63"},
      {"a bad key text comes before verification", body, good, key.substr(1), "Odd number of digits"},
      {"a key that is no point comes before verification", body, good, hex_of(not_a_point), kDecompress},
      {"one changed byte of the body", changed_body, good, key, kInvalid},
      {"an added final newline", body + "\n", good, key, kInvalid},
      {"another descriptor's signature", body, str(sign_bytes(signer.key, other_descriptor).data(), 64), key, kInvalid},
      {"made with another key", body, str(sign_bytes(generate_keypair().secret_key, body).data(), 64), key, kInvalid},
      {"S + L (same value mod L, not canonical)", body, with_s_plus_l(good), key, kInvalid},
      {"S with its top bit set", body, top_bit, key, kInvalid},
      {"R that does not decode", body, not_a_point + good.substr(32), key, kInvalid},
      {"small-order R that meets the equation", body, small_order_r, key, kInvalid},
      {"non-canonical encoding of R (y = p + 1)", body, non_canonical_r, key, kInvalid},
      {"the neutral element as key, equation met", body, neutral_key_sig, kNeutral, kInvalid},
      {"a key of order 8, equation met", body, order8_key_sig, kOrder8, kInvalid},
      {"mixed-order key, 8 divides k: cofactorless equation holds", body, mixed_key_k8, hex_of(mixed), ""},
      {"mixed-order key, 8 does not divide k: only a cofactored check would pass", body, mixed_key_other_k,
       hex_of(mixed), kInvalid},
  };
  const test::Ed25519Reference reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_descriptor(kPath, c.body, c.signature, c.key);
    // Where the signature has 64 bytes and the key text 32, the plain strict
    // verifier must come to the same verdict.
    auto key_bytes = decode_hex(c.key);
    if (c.signature.size() == SIGNATURE_BYTES && key_bytes && key_bytes->size() == 32) {
      Bytes32 k;
      std::copy(key_bytes->begin(), key_bytes->end(), k.begin());
      EXPECT_EQ(verdict_text(reference.verify(c.signature, c.body, k)), c.error);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }

  // The forged rows above are refused for the reason their names give, not
  // by accident: the equation they rely on really holds.
  Bytes32 sb, ka;
  const Bytes32 k = Forger::challenge(neutral, signer.A, body);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(),
                                                   reinterpret_cast<const unsigned char*>(small_order_r.data() + 32)),
            0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), signer.A.data()), 0);
  EXPECT_EQ(hex_of(sb), hex_of(ka)) << "[S]B = [k]A, so [S]B - [k]A is the neutral element";
}

TEST_F(SignatureTest, SmallOrderFixturesHaveTheOrderTheirNamesSay) {
  // [n]T by repeated addition, as an encoding.
  const auto times = [](const Bytes32& T, int n) {
    Bytes32 acc = T;
    for (int i = 1; i < n; ++i) {
      Bytes32 next;
      EXPECT_EQ(crypto_core_ed25519_add(next.data(), acc.data(), T.data()), 0);
      acc = next;
    }
    return hex_of(acc);
  };
  struct Case {
    std::string point;
    int order;
  };
  const Case cases[] = {{kOrder2, 2}, {kOrder4, 4}, {kOrder4Negative, 4}, {kOrder8, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    EXPECT_EQ(times(bytes32(c.point), c.order), kNeutral);
    EXPECT_NE(times(bytes32(c.point), c.order / 2), kNeutral);
  }
}

TEST_F(SignatureTest, DecodePublicKey) {
  const std::string valid = public_key_hex(generate_keypair().public_key);
  const auto with_at = [&](std::size_t pos, std::string_view text) {
    std::string s = valid;
    s.replace(pos, 1, text);
    return s;
  };
  std::string upper = valid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string random_non_point;  // some 32 bytes that are no point
  for (unsigned char y = 2; random_non_point.empty(); ++y) {
    std::string candidate = std::string(1, static_cast<char>(y)) + std::string(31, '\0');
    if (!decode_public_key(hex_of(candidate))) random_non_point = hex_of(candidate);
  }

  struct Case {
    const char* name;
    std::string hex;
    std::string error;  // empty: decodes to the bytes of `hex`
  };
  const Case cases[] = {
      {"valid", valid, ""},
      {"upper case", upper, ""},
      {"odd count", valid.substr(1), "Odd number of digits"},
      {"odd count is told before any character", "xyz", "Odd number of digits"},
      {"'g' at position 5", with_at(5, "g"), "Invalid character 'g' at position 5"},
      {"only the first bad character is told", with_at(1, "x").replace(9, 1, "y"),
       "Invalid character 'x' at position 1"},
      {"last position", with_at(63, "Z"), "Invalid character 'Z' at position 63"},
      {"a blank", with_at(0, " "), "Invalid character ' ' at position 0"},
      {"a quote", with_at(2, "'"), "Invalid character '\\'' at position 2"},
      {"a double quote needs no escape", with_at(2, "\""), "Invalid character '\"' at position 2"},
      {"a backslash", with_at(3, "\\"), "Invalid character '\\\\' at position 3"},
      {"a line feed", with_at(62, "\n"), "Invalid character '\\n' at position 62"},
      {"a tab", with_at(4, "\t"), "Invalid character '\\t' at position 4"},
      {"a NUL", with_at(7, std::string(1, '\0')), "Invalid character '\\0' at position 7"},
      {"a control character", with_at(7, "\x7f"), "Invalid character '\\u{7f}' at position 7"},
      // 64 characters in 65 bytes: counted as characters, so the count is even.
      {"e-acute is one character", with_at(10, "\xC3\xA9"), "Invalid character '\\u{e9}' at position 10"},
      {"a four-byte character", "\xF0\x9F\x8F\x81" + valid.substr(1), "Invalid character '\\u{1f3c1}' at position 0"},
      {"a byte that is not UTF-8", with_at(20, "\xFF"), "Invalid character '\\u{fffd}' at position 20"},
      {"a fullwidth digit", with_at(6, "\xEF\xBC\x91"), "Invalid character '\\u{ff11}' at position 6"},
      {"empty", "", "bad pubkey length"},
      {"62 digits", valid.substr(2), "bad pubkey length"},
      {"66 digits", valid + "00", "bad pubkey length"},
      {"a y with no x", random_non_point, kDecompress},
      {"y = p", kYEqualsP, kDecompress},
      {"y = p + 1 (the neutral element, non-canonical)", kYEqualsPPlus1, kDecompress},
      {"y = 2^255 - 1", kYAllOnes, kDecompress},
      {"x = 0 with the sign bit (y = 1)", kNeutralSigned, kDecompress},
      {"x = 0 with the sign bit (y = -1)", kOrder2Signed, kDecompress},
      // Small order is for verification to refuse, with its own text.
      {"neutral element", kNeutral, ""},
      {"order 2", kOrder2, ""},
      {"order 4", kOrder4, ""},
      {"order 4, negative x", kOrder4Negative, ""},
      {"order 8", kOrder8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_public_key(c.hex);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error();
      std::string lower = c.hex;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(hex_of(*key), lower);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), c.error);
    }
  }
}

// The key's point decoding is libsodium's point addition behind two byte
// tests; the reference decodes from the curve equation. The inputs are the
// places where the two could part: the edges of the byte tests (every y from
// p up, y = 1 and y = p - 1 with and without the sign bit), every point of
// small order, points of mixed order, negated points and random bytes.
TEST_F(SignatureTest, PointDecodingAgreesWithAReferenceAndWithLibsodium) {
  const test::Ed25519Reference reference;
  std::vector<Bytes32> inputs;
  const auto both_signs = [&](Bytes32 b) {
    b[31] &= 0x7F;
    inputs.push_back(b);
    b[31] |= 0x80;
    inputs.push_back(b);
  };
  // y = 0 ... 63 and y = 2^255 - 64 ... 2^255 - 1: below p, p - 1, p and every
  // non-canonical y above it.
  for (unsigned char low = 0; low < 64; ++low) {
    Bytes32 small{};
    small[0] = low;
    both_signs(small);
    Bytes32 high;
    high.fill(0xFF);
    high[0] = static_cast<unsigned char>(0xC0 + low);
    both_signs(high);
  }
  // The eight points of small order, [1]T ... [8]T for T of order 8.
  std::vector<Bytes32> torsion = {bytes32(kOrder8)};
  for (int i = 1; i < 8; ++i) {
    Bytes32 next;
    ASSERT_EQ(crypto_core_ed25519_add(next.data(), torsion.back().data(), torsion.front().data()), 0);
    torsion.push_back(next);
  }
  for (const auto& t : torsion) both_signs(t);
  for (int i = 0; i < 200; ++i) {
    Bytes32 point, mixed;
    crypto_core_ed25519_random(point.data());
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), point.data(), torsion[i % 7].data()), 0);
    both_signs(point);
    both_signs(mixed);
  }
  const std::size_t first_random = inputs.size();
  for (int i = 0; i < 1500; ++i) {
    Bytes32 b;
    randombytes_buf(b.data(), b.size());
    if (i % 10 == 0) {  // near and above p
      std::fill(b.begin() + 1, b.end() - 1, 0xFF);
      b[31] |= 0x7F;
      b[0] |= 0xE0;
    }
    inputs.push_back(b);
  }
  int random_decoded = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Bytes32& b = inputs[i];
    SCOPED_TRACE(hex_of(b));
    const bool ours = decode_public_key(hex_of(b)).has_value();
    ASSERT_EQ(ours, reference.decodes(b));
    if (i >= first_random && ours) ++random_decoded;
    // libsodium's point test is narrower (main subgroup only), never wider.
    if (crypto_core_ed25519_is_valid_point(b.data()) == 1) {
      ASSERT_TRUE(ours);
    }
  }
  // Roughly half of all y have an x: both outcomes were exercised.
  EXPECT_GT(random_decoded, 500);
  EXPECT_LT(random_decoded, 1000);
}

// Random damage to honest signatures and keys: libsodium with our point
// decoding refuses exactly what the plain strict verifier refuses.
TEST_F(SignatureTest, AgreesWithAPlainStrictVerifierOnDamagedSignatures) {
  const test::Ed25519Reference reference;
  const Forger signer(generate_keypair().secret_key);
  const std::string body = "{\"version\":\"3.1.0\"}";
  const std::string good = str(sign_bytes(signer.key, body).data(), SIGNATURE_BYTES);
  Bytes32 mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), signer.A.data(), bytes32(kOrder8).data()), 0);
  const std::string mixed_sig = signer.sign_as(mixed, body, [](const Bytes32& k) { return (k[0] & 7) == 0; });

  int valid = 0;
  for (int i = 0; i < 120; ++i) {
    const bool use_mixed = i % 4 == 3;
    std::string signature = use_mixed ? mixed_sig : good;
    Bytes32 key = use_mixed ? mixed : signer.A;
    if (i % 8 != 0 && i % 8 != 7) {                        // those two stay undamaged
      const std::uint32_t bit = randombytes_uniform(768);  // two thirds in the signature, a third in the key
      if (bit < 512) {
        signature[bit / 8] = static_cast<char>(signature[bit / 8] ^ (1 << (bit % 8)));
      } else {
        key[(bit - 512) / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      }
    }
    SCOPED_TRACE(hex_of(signature) + " key " + hex_of(key));
    const auto verdict = reference.verify(signature, body, key);
    auto ours = verify_descriptor(kPath, body, signature, hex_of(key));
    ASSERT_EQ(ours ? std::string() : ours.error(), verdict_text(verdict));
    valid += verdict == test::Ed25519Reference::Verdict::Valid ? 1 : 0;
  }
  EXPECT_GE(valid, 30) << "the undamaged rounds, honest and mixed-order, verify";
}

TEST_F(SignatureTest, ReleaseSignerWritesVerifiableDescriptors) {
  test::TempDir root;
  const test::ReleaseSigner signer;
  const std::string body = "{\"version\":\"2.0.0\"}\r\n";
  signer.write_signed(root.path(), "/releases-ovb/latest.json", body);
  const std::string served = test::read_file(root / "releases-ovb/latest.json");
  const std::string signature = test::read_file(root / "releases-ovb/latest.json.sig");
  EXPECT_EQ(served, body);
  ASSERT_EQ(signature.size(), SIGNATURE_BYTES);
  EXPECT_TRUE(verify_descriptor("/releases-ovb/latest.json", served, signature, signer.public_key_hex()).has_value());
  // The same key serves both games' descriptors.
  signer.write_signed(root.path(), "/releases/manifest.json", "{}");
  EXPECT_TRUE(verify_descriptor("/releases/manifest.json", "{}", test::read_file(root / "releases/manifest.json.sig"),
                                signer.public_key_hex())
                  .has_value());
}

}  // namespace
}  // namespace orvanta
