#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire/body.h"
#include "wire/json.h"

namespace hostprobe::wire {
namespace {

const std::string kJson = R"({"host":"example.com"})";

// window_bits 15 + 16 writes gzip (RFC 1952), plain 15 the zlib format (RFC 1950).
std::string Compress(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string Gzip(const std::string& data) { return Compress(data, 15 + 16); }
std::string Zlib(const std::string& data) { return Compress(data, 15); }

// A gzip member holding count zero bytes, made without ever holding them all.
std::string GzipZeros(std::size_t count) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  std::size_t left = count;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t take = std::min(left, zeros.size());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(take);
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Made with the brotli command-line tool: printf '%s' '{"host":"example.com"}' | brotli -c -q 11
const std::string kBrotliJson =
    Bytes({0x8f, 0x0a, 0x80, 0x7b, 0x22, 0x68, 0x6f, 0x73, 0x74, 0x22, 0x3a, 0x22, 0x65,
           0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x63, 0x6f, 0x6d, 0x22, 0x7d, 0x03});

// head -c N /dev/zero | brotli -c -q 11 -w 24, for N = 67108864 and 67108865: 66 bytes that grow to
// exactly the cap, and to one byte beyond it.
const std::string kBrotliZerosAtCap =
    Bytes({0xcf, 0xff, 0xff, 0x7f, 0xf8, 0x27, 0x00, 0xe2, 0xb1, 0x40, 0x20, 0xf7, 0xfe, 0x9f, 0xff, 0xff, 0xff,
           0xf0, 0x4f, 0x00, 0xc4, 0x61, 0x01, 0x80, 0xee, 0xfd, 0x3f, 0xff, 0xff, 0xff, 0xe1, 0x9f, 0x00, 0x88,
           0xc3, 0x22, 0x00, 0xdd, 0xfb, 0x7f, 0xfe, 0xff, 0xff, 0xc3, 0x3f, 0x01, 0x10, 0x87, 0x05, 0x00, 0xba,
           0xf7, 0xff, 0x03});
const std::string kBrotliZerosPastCap =
    Bytes({0xcf, 0xff, 0xff, 0x7f, 0xf8, 0x27, 0x00, 0xe2, 0xb1, 0x40, 0x20, 0xf7, 0xfe, 0x9f, 0xff, 0xff, 0xff,
           0xf0, 0x4f, 0x00, 0xc4, 0x61, 0x01, 0x80, 0xee, 0xfd, 0x3f, 0xff, 0xff, 0xff, 0xe1, 0x9f, 0x00, 0x88,
           0xc3, 0x22, 0x00, 0xdd, 0xfb, 0x7f, 0xfe, 0xff, 0xff, 0xc3, 0x3f, 0x01, 0x10, 0x87, 0x05, 0x00, 0xba,
           0xf7, 0xff, 0x00, 0x00, 0x08, 0x00, 0x03});

std::string WithByteFlipped(std::string s, std::size_t from_end) {
  s[s.size() - from_end] = static_cast<char>(s[s.size() - from_end] ^ 0x55);
  return s;
}

struct DecodeCase {
  const char* name;
  std::string encoding;
  std::string body;
  std::string want;
};

class BodyDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(BodyDecoding, GivesExpectedBytes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(DecodeBody(c.encoding, c.body), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Codings, BodyDecoding,
    testing::Values(
        DecodeCase{"NoEncoding", "", kJson, kJson},
        DecodeCase{"Gzip", "gzip", Gzip(kJson), kJson},
        DecodeCase{"Deflate", "deflate", Zlib(kJson), kJson},
        DecodeCase{"Br", "br", kBrotliJson, kJson},
        DecodeCase{"Brotli", "brotli", kBrotliJson, kJson},
        DecodeCase{"EmptyGzipMember", "gzip", Gzip(""), ""},
        DecodeCase{"GzipMembersConcatenated", "gzip", Gzip("{\"host\":") + Gzip("\"a\"}"), "{\"host\":\"a\"}"},
        DecodeCase{"ZlibTrailingBytesIgnored", "deflate", Zlib(kJson) + "xyz", kJson}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Lists, BodyDecoding,
    testing::Values(
        // Names apply in the order listed, each to the output of the one before.
        DecodeCase{"GzipThenBr", "gzip, br", Gzip(kBrotliJson), kJson},
        DecodeCase{"DeflateThenGzipNoBlank", "deflate,gzip", Zlib(Gzip(kJson)), kJson},
        DecodeCase{"FourLayersAreTheMost", "gzip, gzip, deflate, gzip", Gzip(Gzip(Zlib(Gzip(kJson)))), kJson},
        DecodeCase{"LeadingBlanksIgnored", "   gzip", Gzip(kJson), kJson},
        DecodeCase{"IdentityAlone", "identity", "raw bytes", "raw bytes"},
        DecodeCase{"TrailingBlankAlone", "gzip ", Gzip(kJson), Gzip(kJson)},
        DecodeCase{"UpperCaseAlone", "GZIP", Gzip(kJson), Gzip(kJson)},
        DecodeCase{"UnknownFirstOfTwo", "identity, gzip", Gzip(kJson), ""},
        DecodeCase{"UnknownAfterKnown", "gzip, identity", Gzip(kJson), kJson},
        DecodeCase{"UnknownStopsTheRest", "gzip, x, deflate", Gzip(kJson), kJson},
        DecodeCase{"TrailingBlankAfterKnown", "gzip, br ", Gzip(kBrotliJson), kBrotliJson},
        DecodeCase{"EmptyNameAfterKnown", "gzip,", Gzip(kJson), kJson},
        DecodeCase{"OnlyComma", ",", kJson, ""},
        DecodeCase{"OnlyBlanks", "  ", kJson, kJson}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Failures, BodyDecoding,
    testing::Values(
        DecodeCase{"GzipLabelledDeflate", "deflate", Gzip(kJson), "zlib: invalid header"},
        DecodeCase{"PlainLabelledGzip", "gzip", kJson, "gzip: invalid header"},
        DecodeCase{"PlainLabelledDeflate", "deflate", kJson, "zlib: invalid header"},
        DecodeCase{"PlainLabelledBr", "br", kJson, "brotli: corrupted input"},
        DecodeCase{"GzipTwiceOnce", "gzip, gzip", Gzip(kJson), "gzip: invalid header"},
        DecodeCase{"EmptyGzip", "gzip", "", "unexpected EOF"},
        DecodeCase{"EmptyBrotli", "br", "", "unexpected EOF"},
        DecodeCase{"TruncatedGzip", "gzip", Gzip(kJson).substr(0, 20), "unexpected EOF"},
        DecodeCase{"TruncatedZlib", "deflate", Zlib(kJson).substr(0, 10), "unexpected EOF"},
        DecodeCase{"TruncatedBrotli", "br", kBrotliJson.substr(0, 10), "unexpected EOF"},
        DecodeCase{"GzipBadCrc", "gzip", WithByteFlipped(Gzip(kJson), 8), "gzip: invalid checksum"},
        DecodeCase{"GzipBadLength", "gzip", WithByteFlipped(Gzip(kJson), 1), "gzip: invalid checksum"},
        DecodeCase{"ZlibBadAdler", "deflate", WithByteFlipped(Zlib(kJson), 1), "zlib: invalid checksum"},
        DecodeCase{"GzipTrailingGarbage", "gzip", Gzip(kJson) + "garbage!!!", "gzip: invalid header"},
        DecodeCase{"GzipTrailingShortGarbage", "gzip", Gzip(kJson) + "\x1f", "unexpected EOF"},
        DecodeCase{"BrotliTrailingByte", "br", kBrotliJson + "x", "brotli: excessive input"},
        DecodeCase{"FailureAfterGoodStep", "gzip, deflate", Gzip(kJson), "zlib: invalid header"},
        // Refused before any work, whatever the names: five layers of a tiny body cost seconds.
        DecodeCase{"FiveLayers", "gzip, gzip, gzip, gzip, gzip", Gzip(Gzip(Gzip(Gzip(Gzip(kJson))))),
                   "more than 4 content codings"},
        DecodeCase{"FiveNamesUnknownAmongThem", "gzip, x, x, x, x", Gzip(kJson), "more than 4 content codings"}),
    [](const auto& info) { return info.param.name; });

TEST(BodyDecodingFailures, TextsAreNeverReadableJson) {
  for (const std::string& text :
       {DecodeBody("gzip", kJson), DecodeBody("deflate", kJson), DecodeBody("br", kJson), DecodeBody("gzip", ""),
        DecodeBody("gzip", WithByteFlipped(Gzip(kJson), 8)), DecodeBody("br", kBrotliZerosPastCap),
        DecodeBody("gzip,gzip,gzip,gzip,gzip", kJson)}) {
    PingRequest single;
    std::vector<PingRequest> batch;
    EXPECT_FALSE(ReadJson(text, single).ok()) << text;
    EXPECT_FALSE(ReadJson(text, batch).ok()) << text;
  }
}

TEST(BodyDecodingFailures, CorruptDeflateDataNamesTheFormat) {
  std::string gz = Gzip(std::string(1000, 'a') + kJson);
  gz[12] = static_cast<char>(0xFF);  // inside the compressed blocks, past the 10-byte header
  const std::string text = DecodeBody("gzip", gz);
  EXPECT_EQ(text.rfind("flate: corrupt input", 0), 0u) << text;
}

const std::string kCapText = "decoded body exceeds 67108864 bytes";

TEST(DecodedSizeCap, GzipUpToTheCapDecodesPastItFails) {
  const std::string at_cap = DecodeBody("gzip", GzipZeros(kMaxDecodedBodyBytes));
  EXPECT_EQ(at_cap.size(), kMaxDecodedBodyBytes);
  EXPECT_LE(at_cap.capacity(), kMaxDecodedBodyBytes);
  EXPECT_EQ(at_cap.find_first_not_of('\0'), std::string::npos);

  EXPECT_EQ(DecodeBody("gzip", GzipZeros(kMaxDecodedBodyBytes + 1)), kCapText);
}

TEST(DecodedSizeCap, BrotliUpToTheCapDecodesPastItFails) {
  const std::string at_cap = DecodeBody("br", kBrotliZerosAtCap);
  EXPECT_EQ(at_cap.size(), kMaxDecodedBodyBytes);
  EXPECT_LE(at_cap.capacity(), kMaxDecodedBodyBytes);

  EXPECT_EQ(DecodeBody("br", kBrotliZerosPastCap), kCapText);
}

TEST(DecodedSizeCap, EachStepOfAChainIsCapped) {
  // A gzip bomb wrapped in zlib: the outer step is small, the inner one crosses the cap.
  EXPECT_EQ(DecodeBody("deflate, gzip", Zlib(GzipZeros(kMaxDecodedBodyBytes + 1))), kCapText);
}

}  // namespace
}  // namespace hostprobe::wire
