/*
 * Checks the hand-written SHA-256 against fixed digests and against OpenSSL, then the hex encoding
 * and the random bytes. The digest tests aim at the block and padding edges, where the tail
 * handling changes course.
 */
#include "base/crypto.h"

#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tl::crypto {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string raw = Sha256Raw("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(HexEncode(raw), Sha256Hex("abc"));
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  // The zero byte must be hashed as data: a digest that stopped at it would equal that of "a".
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

// The padding edges: 55 bytes still fit the length in the last block, 56 need a second one, 64
// is a whole block, 119 and 120 the same edges one block later.
TEST(CryptoTest, Sha256PaddingEdges) {
  struct Case {
    size_t n;
    const char* hex;
  };
  for (const Case& c : std::initializer_list<Case>{
           {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
           {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
           {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
           {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
           {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
       }) {
    EXPECT_EQ(Sha256Hex(std::string(c.n, 'a')), c.hex) << c.n << " bytes";
  }
  // These 56 bytes also need a second padding block, this time with varied content instead of one
  // repeated letter.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length over a few blocks, and a large input, against OpenSSL's digest.
TEST(CryptoTest, Sha256MatchesOpenSSL) {
  auto reference = [](const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
  };
  std::string data;
  // `data` holds exactly n bytes at each check because it grows afterwards; 300 bytes reach four
  // whole blocks plus a tail of 44.
  for (size_t n = 0; n <= 300; ++n) {
    ASSERT_EQ(HexEncode(Sha256Raw(data)), HexEncode(reference(data))) << n << " bytes";
    data.push_back(static_cast<char>((n * 131 + 7) & 0xFF));
  }
  // 3 MiB is 49152 whole blocks with no tail, so the final block is padding alone.
  std::string big(3 << 20, '\0');
  // The product is formed before the shift, so each byte is bits 24 to 31 of it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);
  EXPECT_EQ(HexEncode(Sha256Raw(big)), HexEncode(reference(big)));
}

TEST(CryptoTest, HexEncode) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading zero byte, and 0x0f must give two digits, not one.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

TEST(CryptoTest, RandomBytesDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::string hex = RandomHex(16);
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The set drops duplicates, so eight entries mean eight different draws; a chance repeat among
  // 16-byte values is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(RandomHex(16));
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tl::crypto
