// Strict base64 and base64url, and UTF-8: the decoders of every text that
// arrives from outside. What a decoder accepts the encoder writes back in
// the same length, and the UTF-8 checks agree with each other.
#include "core/Text.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const std::string_view input = fuzz::text(data, size);
    if (const auto decoded = base64Decode(input)) {
        const std::string encoded = base64Encode(*decoded);
        fuzz::require(encoded.size() == input.size() && base64Decode(encoded) == decoded,
                      "strict base64 decodes to what encodes back to text of its length");
    }
    if (const auto decoded = base64urlDecode(input)) {
        const std::string encoded = base64urlEncode(*decoded);
        fuzz::require(encoded.size() == input.size() && base64urlDecode(encoded) == decoded,
                      "strict base64url decodes to what encodes back to text of its length");
    }
    const auto scalars = decodeUtf8(input);
    fuzz::require(scalars.has_value() == isValidUtf8(input), "decoding and validating UTF-8 agree");
    if (scalars) {
        fuzz::require(encodeUtf8(*scalars) == input, "valid UTF-8 encodes back to itself");
        std::size_t units = 0;
        for (const char32_t scalar : *scalars) {
            units += scalar > 0xFFFF ? 2 : 1;
        }
        fuzz::require(utf16Length(input) == units, "the UTF-16 length counts surrogate pairs twice");
    }
    return 0;
}
