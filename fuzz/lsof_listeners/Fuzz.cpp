// lsof's field output ("-Fpn"), as the listener checks read it.
#include <string_view>

#include "TalvoMac/runtime/ListenerChecks.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const auto sockets = ListenerChecks::readListeningSockets(fuzz::bytes(data, size));
    // Counts newline bytes: n of them split the text into at most n + 1 lines.
    std::size_t lines = 0;
    for (const char byte : fuzz::text(data, size)) {
        lines += byte == '\n' ? 1 : 0;
    }
    // Each line yields at most one pid or address, so "p12\nn*:80", with one newline, gives at
    // most two fields.
    fuzz::require(sockets.pids.size() + sockets.addresses.size() <= lines + 1, "one field at most per line");
    for (const std::string& address : sockets.addresses) {
        // No address carries a line break.
        fuzz::require(address.find('\n') == std::string::npos, "an address is one line");
    }
    return 0;
}
