#pragma once

#include <string>

#include "standins/sing-box/CoreConfiguration.hpp"

// The stand-in proxy core's run mode. Each mixed inbound accepts HTTP
// CONNECT, absolute-form HTTP requests and SOCKS5 CONNECT on one port, picks
// an outbound by the route rules it can see (inbound, domain suffix, private
// address; process and user conditions never match), and connects out
// directly. The hysteria2 outbound is not spoken: the connection leaves
// with its source bound to the node's server address when that is an IPv4
// loopback literal, so a local IP-echo service sees the node as the exit.
namespace talvo::standin {

// Which outbound a connection to `host` arriving on `inbound` takes; empty
// for a rejected connection.
std::string chooseOutbound(const CoreConfiguration& configuration, const std::string& inbound, const std::string& host);

// The source address a connection through `outbound` binds to, or empty.
std::string sourceAddressFor(const Outbound& outbound);

// Listens on every mixed inbound and serves in background threads; returns
// once every listener is bound. Throws std::runtime_error when one cannot be.
void startMixedInbounds(const CoreConfiguration& configuration);

}  // namespace talvo::standin
