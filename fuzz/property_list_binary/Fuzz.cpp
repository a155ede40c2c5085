// Binary property lists: every input is read as one, its header supplied, so
// the fuzzer spends its time on the object table and the trailer.
#include <cstring>

#include "fuzz/support/PropertyListCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    constexpr std::string_view header = "bplist00";
    Bytes input(header.begin(), header.end());
    input.insert(input.end(), data, data + size);
    fuzz::checkPropertyList(input);
    return 0;
}
