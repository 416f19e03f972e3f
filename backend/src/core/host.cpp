#include "core/host.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace orvex {

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedV4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(kMappedV4), std::end(kMappedV4), buf)) return buf[12] == 127;  // ::ffff:127.x.y.z
    return std::equal(std::begin(buf), std::end(buf), std::begin(kLoopback6));
  }
  return false;
}

}  // namespace orvex
