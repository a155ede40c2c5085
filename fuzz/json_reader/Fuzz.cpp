// The strict JSON reader every JSON format of the system stands on, in both
// of its key modes.
#include "core/JsonReader.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const std::string_view input = fuzz::text(data, size);
    for (const JsonKeys keys : {JsonKeys::exact, JsonKeys::caseInsensitive}) {
        fuzz::refusing<JsonReadError>([&] { readJson(input, keys); });
    }
    return 0;
}
