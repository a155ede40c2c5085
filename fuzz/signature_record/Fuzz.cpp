// The stand-in code signature's record, as root reads it from the end of an
// executable a peer runs or names: the input is the whole file, so its last
// bytes are the trailer and the length it claims.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "core/UniqueFd.hpp"
#include "fuzz/support/FuzzTarget.hpp"
#include "platform/SignatureRecord.hpp"

namespace {

talvo::UniqueFd fileHolding(talvo::BytesView bytes) {
    talvo::UniqueFd file(::memfd_create("signed-file", MFD_CLOEXEC));
    talvo::fuzz::require(file && ::write(file.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size()),
                         "a memory file holds the input");
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const BytesView input = fuzz::bytes(data, size);
    fuzz::refusing<SignatureFormatError>([&] {
        const UniqueFd file = fileHolding(input);
        const RecordReading reading = readRecord(file.get(), size, "input");
        fuzz::require(!reading.record || reading.marked, "a record is found only behind the marker");
        if (!reading.record) {
            return;
        }
        fuzz::require(reading.offset && *reading.offset + 24 <= size, "a record lies inside the file");
        // What was read is exactly what a writer of that record writes.
        const BytesView content = input.first(std::size_t(*reading.offset));
        const Bytes rewritten = appendSignature(content, *reading.record);
        fuzz::require(rewritten.size() == size && std::equal(rewritten.begin(), rewritten.end(), input.begin()),
                      "a record read back is written as it was read");
    });
    // The input as a record alone.
    if (const auto record = SignatureRecord::decode(input)) {
        fuzz::require(record->encode() == Bytes(input.begin(), input.end()), "a decoded record encodes as it was");
    }
    return 0;
}
