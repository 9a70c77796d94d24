#include "base/error.h"

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

TEST(ErrorTest, DumpWithoutTypeShowsAPlainErrorWithItsText) {
  const Error e("lookup x.invalid: no such host");
  EXPECT_EQ(e.Dump(), R"(*errors.errorString{s:"lookup x.invalid: no such host"})");
  EXPECT_EQ(e.HttpStatus(), 0);
}

TEST(ErrorTest, DumpShowsTypeAndFieldsInOrder) {
  const Error e = Error("Get \"http://x\": refused", 502)
                      .WithDump("*url.Error", {{"Op", "Get"},
                                               {"URL", "http://x"},
                                               {"Err", "&net.OpError{Op:\"dial\"}", false},
                                               {"Code", "7", false}});
  EXPECT_EQ(e.Dump(), R"(*url.Error{Op:"Get", URL:"http://x", Err:&net.OpError{Op:"dial"}, Code:7})");
  EXPECT_EQ(e.Text(), "Get \"http://x\": refused");
  EXPECT_EQ(e.HttpStatus(), 502);
}

TEST(ErrorTest, DumpStaysOnOneLine) {
  const Error plain("two\nlines\r");
  EXPECT_EQ(plain.Dump(), R"(*errors.errorString{s:"two\nlines\r"})");
  const Error typed = Error("x").WithDump("&fetcher.SendError", {{"Err", "a\nb"}});
  EXPECT_EQ(typed.Dump(), R"(&fetcher.SendError{Err:"a\nb"})");
}

TEST(ErrorTest, DumpWithNoFields) {
  EXPECT_EQ(Error("x").WithDump("*http.ErrNoLocation", {}).Dump(), "*http.ErrNoLocation{}");
}

}  // namespace
}  // namespace hostprobe::base
