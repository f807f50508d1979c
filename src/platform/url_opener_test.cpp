#include "platform/url_opener.h"

#include <gtest/gtest.h>

namespace tl::platform {
namespace {

TEST(URLOpener, OnlyPlainAbsoluteHTTPURLsPass) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://example.test/authorize?code=a%20b", nullptr},
      {"HTTP://127.0.0.1:8080/", nullptr},
      {"http://[::1]:9/x", nullptr},
      {"", "url must not be empty"},
      {"file:///x", "unsupported url scheme \"file\""},
      {"\\\\host\\share\\x.exe", "url must be absolute"},
      {"calc.exe", "url must be absolute"},
      {"https://a.test/x y", "url holds a blank, quote or control character"},
      {"https://a.test/\"x", "url holds a blank, quote or control character"},
      {"https://a.test/\nx", "url holds a blank, quote or control character"},
      {"https:///path", "url has no host"},
      {"https:relative", "url must be absolute"},
  };
  for (const Case& c : cases) {
    Status st = CheckOpenableURL(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace tl::platform
