#pragma once

#include <string_view>

// The IP-echo service that answers a GET on its root with the caller's
// public IPv4 address. Its host name is a setting of the build
// (TALVO_IP_ECHO_HOST); the sandbox serves it on loopback.
namespace talvo::ipEcho {

inline constexpr std::string_view host = TALVO_IP_ECHO_HOST;
inline constexpr std::string_view httpsAddress = "https://" TALVO_IP_ECHO_HOST "/";

}  // namespace talvo::ipEcho
