#include "address/idna.h"

#include <gtest/gtest.h>

namespace hostprobe::address {
namespace {

TEST(PunycodeEncode, MatchesRfc3492Samples) {
  // RFC 3492 section 7.1 samples (B), (L), (S), (A), (D): mixed basic and non-basic code points,
  // upper-case basic letters kept, a label of basic code points only.
  const struct {
    const char* label;
    const char* encoded;
  } cases[] = {
      {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
      {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
      {"-> $1.00 <-", "-> $1.00 <--"},
      {"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
      {"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
      {"bücher", "bcher-kva"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PunycodeEncode(c.label), std::optional<std::string>(c.encoded)) << c.label;
  }
}

TEST(PunycodeEncode, RejectsInvalidUtf8) {
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_EQ(PunycodeEncode(bad), std::nullopt) << bad;
  }
}

TEST(ToAsciiName, LowerCasesAndEncodesOnlyNonAsciiLabels) {
  EXPECT_EQ(ToAsciiName("aéroport.ci"), std::optional<std::string>("xn--aroport-bya.ci"));
  EXPECT_EQ(ToAsciiName("公司.CN"), std::optional<std::string>("xn--55qx5d.cn"));
  EXPECT_EQ(ToAsciiName("BÜCHER.example"), std::optional<std::string>("xn--bcher-kva.example"));
  EXPECT_EQ(ToAsciiName("*.ck"), std::optional<std::string>("*.ck"));
  EXPECT_EQ(ToAsciiName("a.\xff"), std::nullopt);
}

TEST(ToLowerUnicode, LowersLettersAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLowerUnicode("HTTPS"), "https");
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ-ΣΑΣ"), "äöü-σασ");
  EXPECT_EQ(ToLowerUnicode("A\xffZ\xc3"), "a\xffz\xc3");
  // A byte that starts no sequence stays alone; the byte after it is read afresh.
  EXPECT_EQ(ToLowerUnicode("\xc3" "A\xe2\x82" "B\xed\xa0\x80\xc3\x89"), "\xc3" "a\xe2\x82" "b\xed\xa0\x80\xc3\xa9");
  EXPECT_EQ(ToLowerUnicode("1+Ab.c-D"), "1+ab.c-d");
}

}  // namespace
}  // namespace hostprobe::address
