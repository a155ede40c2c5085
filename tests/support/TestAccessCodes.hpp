#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/AccessCode.hpp"

namespace talvo::test {

// A pair of access codes.
struct Codes {
    std::string node;
    std::string user;
};

// Valid codes for a node and the exit address it must show; the certificate
// text is left out when empty.
inline Codes codesFor(std::string_view server, std::string_view exit, std::string_view certificate = "",
                      std::string_view port = "443") {
    nlohmann::json node{{"schema", "talvo.node/v2"},
                        {"node_id", "hk-01"},
                        {"server", server},
                        {"server_port", port},
                        {"tls_server_name", "edge.talvo.net"}};
    if (!certificate.empty()) {
        node["trusted_certificate"] = certificate;
    }
    const nlohmann::json user{{"schema", "talvo.user/v2"}, {"node_id", "hk-01"},
                              {"expected_exit_ip", exit},  {"egress_binding_id", "0123456789abcDEF"},
                              {"user", "alice.w"},         {"password", "s3cret/pass word!"}};
    return {AccessCode::encode("QTX2", viewOf(node.dump())), AccessCode::encode("QTU2", viewOf(user.dump()))};
}

}  // namespace talvo::test
