// standins/issue-codes stands in for the service operator: it issues a
// working pair of access codes with the system's own encoder.
//   issue-codes        prints the node code (the window's "连接码") on the
//                      first line and the user code ("IP 码") on the second
// The node's server and the exit it must show are both 127.0.0.2, the
// demonstration address whose check reads the server and the exit only; the
// user and the password are random each time, and no certificate is given.
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/AccessCode.hpp"
#include "core/Bytes.hpp"

namespace {

constexpr const char* demonstrationAddress = "127.0.0.2";

constexpr std::string_view lettersAndDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The binding identifier is read as hexadecimal digits only.
constexpr std::string_view hexDigits = "0123456789abcdef";

// `length` characters drawn evenly from `alphabet`.
std::string randomText(std::size_t length, std::string_view alphabet = lettersAndDigits) {
    std::string text;
    while (text.size() < length) {
        std::array<unsigned char, 64> bytes{};
        if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
            throw std::runtime_error("no random bytes");
        for (unsigned char byte : bytes) {
            // Bytes past the last whole multiple of the alphabet's size
            // would favour its first characters.
            if (byte < 256 - 256 % alphabet.size() && text.size() < length)
                text.push_back(alphabet[byte % alphabet.size()]);
        }
    }
    return text;
}

}  // namespace

int main() {
    try {
        const nlohmann::json node{{"schema", "talvo.node/v2"},
                                  {"node_id", "demo-01"},
                                  {"server", demonstrationAddress},
                                  {"server_port", "443"},
                                  {"tls_server_name", "edge.talvo.net"}};
        const nlohmann::json user{{"schema", "talvo.user/v2"},
                                  {"node_id", "demo-01"},
                                  {"expected_exit_ip", demonstrationAddress},
                                  {"egress_binding_id", randomText(16, hexDigits)},
                                  {"user", "user-" + randomText(8)},
                                  {"password", randomText(24)}};
        const std::string nodeCode = talvo::AccessCode::encode("QTX2", talvo::viewOf(node.dump()));
        const std::string userCode = talvo::AccessCode::encode("QTU2", talvo::viewOf(user.dump()));
        std::printf("%s\n%s\n", nodeCode.c_str(), userCode.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "issue-codes: %s\n", error.what());
        return 1;
    }
}
