/*
 * Checks the encoder on inputs of zero to six bytes, which cover all three padding lengths, and on
 * one holding a NUL and a high byte.
 */
#include "platform/base64/base64.h"

#include <gtest/gtest.h>

namespace platform::base64 {
namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string_view("\0\xff", 2), "AP8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Encode(in), want) << in;
}

}  // namespace
}  // namespace platform::base64
