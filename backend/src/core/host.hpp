#pragma once
// Host names and addresses that never leave the machine.
#include <string_view>

namespace orvex {

// "localhost", any 127.0.0.0/8 address (also IPv4-mapped), or ::1 (with or
// without brackets). Case-insensitive.
bool is_loopback_host(std::string_view host);

}  // namespace orvex
