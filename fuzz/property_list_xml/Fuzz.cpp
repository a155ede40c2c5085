// Property lists as read from files and other programs (Info.plist of a
// bundle the user chose, job definitions, preferences): either form, as the
// bytes decide.
#include "fuzz/support/PropertyListCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    talvo::fuzz::checkPropertyList(talvo::fuzz::bytes(data, size));
    return 0;
}
