// Which configured gateway base URLs may carry the API key.
#include <gtest/gtest.h>

#include <string>

#include "derivatives/gateway.hpp"

namespace orvex::derivatives {
namespace {

TEST(GatewayBase, HttpsAnywhereButPlainHttpOnlyToThisMachine) {
  struct Case {
    const char* configured;
    const char* url;  // "" when refused
  };
  const Case cases[] = {
      {"https://cg.example.com", "https://cg.example.com"},
      {"  https://cg.example.com/gw///  ", "https://cg.example.com/gw"},
      {"HTTPS://CG.example.com:8443", "HTTPS://CG.example.com:8443"},
      {"http://127.0.0.1:8650", "http://127.0.0.1:8650"},
      {"http://127.5.6.7", "http://127.5.6.7"},
      {"http://localhost:8650/", "http://localhost:8650"},
      {"http://[::1]:8650", "http://[::1]:8650"},
      {"http://10.0.0.5:8650", ""},
      {"http://cg.example.com", ""},
      {"http://localhost.example.com", ""},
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
    EXPECT_EQ(base.ok(), std::string(c.url) != "") << c.configured;
    EXPECT_EQ(base.error.empty(), base.ok()) << c.configured;
  }
  EXPECT_EQ(check_gateway_base("").error, "COINGLASS_BASE 未设置");
}

}  // namespace
}  // namespace orvex::derivatives
