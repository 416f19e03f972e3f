// Which configured gateway base URLs may carry the API key.
#include <gtest/gtest.h>

#include <string>

#include "config/settings.hpp"
#include "derivatives/gateway.hpp"
#include "test_support.hpp"

namespace orvex::derivatives {
namespace {

// check_gateway_base trims whitespace and trailing slashes and accepts http or https in either
// case. https is always clear, while http is marked cleartext unless the host is in 127.x.x.x,
// localhost or [::1]. Bases with userinfo, a fragment, a query, no host, another scheme or no
// scheme are refused with an empty url.
TEST(GatewayBase, UsableBasesAndWhichOfThemSendTheKeyInTheClear) {
  struct Case {
    const char* configured;
    const char* url;  // "" when refused
    bool cleartext = false;
  };
  const Case cases[] = {
      {"https://cg.example.com", "https://cg.example.com"},
      {"  https://cg.example.com/gw///  ", "https://cg.example.com/gw"},
      {"HTTPS://CG.example.com:8443", "HTTPS://CG.example.com:8443"},
      {"http://127.0.0.1:8650", "http://127.0.0.1:8650"},
      {"http://127.5.6.7", "http://127.5.6.7"},
      {"http://localhost:8650/", "http://localhost:8650"},
      {"http://[::1]:8650", "http://[::1]:8650"},
      {"http://10.0.0.5:8650", "http://10.0.0.5:8650", true},
      {"http://cg.example.com", "http://cg.example.com", true},
      {"HTTP://localhost.example.com", "HTTP://localhost.example.com", true},
      {"http://127.0.0.1@evil.example.com", ""},
      {"http://evil.example.com#@127.0.0.1", ""},
      {"https://cg.example.com?x=1", ""},
      {"https://", ""},
      {"ftp://127.0.0.1", ""},
      {"127.0.0.1:8650", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    const GatewayBase base = check_gateway_base(c.configured);
    EXPECT_EQ(base.url, c.url) << c.configured;
    // ok() must agree with a non-empty url, and an empty error with ok().
    EXPECT_EQ(base.ok(), std::string(c.url) != "") << c.configured;
    EXPECT_EQ(base.error.empty(), base.ok()) << c.configured;
    EXPECT_EQ(base.cleartext, c.cleartext) << c.configured;
  }
  EXPECT_EQ(check_gateway_base("").error, "COINGLASS_BASE 未设置");
  // The default base must pass unchanged and must not be cleartext.
  EXPECT_EQ(check_gateway_base(config::kDefaultCoinglassBase).url, "https://open-api-v4.coinglass.com");
  EXPECT_FALSE(check_gateway_base(config::kDefaultCoinglassBase).cleartext);
}

// Only the first cleartext base prints the warning; the https and loopback bases before it print
// nothing. Resetting before and after keeps the once-per-process state from leaking into other
// tests.
TEST(GatewayBase, TheClearTextWarningIsPrintedOncePerProcess) {
  reset_cleartext_warning();
  testing::CapturedStdout out;
  warn_if_cleartext(check_gateway_base("https://cg.example.com"));
  warn_if_cleartext(check_gateway_base("http://127.0.0.1:1"));
  warn_if_cleartext(check_gateway_base("http://cg.example.com"));
  warn_if_cleartext(check_gateway_base("http://10.0.0.5"));
  EXPECT_EQ(out.take(), std::string(kCleartextWarning) + "\n");
  reset_cleartext_warning();
}

}  // namespace
}  // namespace orvex::derivatives
