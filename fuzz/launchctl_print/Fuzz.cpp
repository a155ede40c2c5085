// launchctl's "print" description, as the listener checks look for the
// job's pid in it. The input is the pid's text, a NUL byte, then the output.
#include "TalvoMac/runtime/ListenerChecks.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const auto [pid, output] = fuzz::pieces<2>(fuzz::text(data, size));
    if (ListenerChecks::printsPid(viewOf(output), pid)) {
        fuzz::require(output.find("pid = " + std::string(pid)) != std::string_view::npos,
                      "a pid found is in the output");
    }
    return 0;
}
