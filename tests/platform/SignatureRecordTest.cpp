#include "platform/SignatureRecord.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

TEST(SignatureRecord, InspectionAgreesWithAWholeRead) {
    test::TempDir directory;
    SignatureRecord record;
    record.identifier = "com.talvo.ip.core";
    record.flags = adhocSignatureFlag;
    const std::size_t piece = 256 * 1024;
    // Around the size of one read, so the record starts and ends on either
    // side of a piece's edge.
    for (const std::size_t size : {std::size_t(0), std::size_t(23), piece - 100, piece, piece + 1, 3 * piece + 7}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            content[i] = char(i * 13 + (i >> 9));
        }
        record.contentDigest = sha256Digest(viewOf(content));
        const std::string signedBytes = textOf(appendSignature(viewOf(content), record));
        const std::string malformed =
            signedBytes.substr(0, signedBytes.size() - 25) + "x" + signedBytes.substr(signedBytes.size() - 24);
        for (const std::string& bytes : {content, signedBytes, malformed}) {
            const auto path = directory.write("file", bytes);
            const FileInspection inspection = inspectFile(path);
            const SignedFile whole = readSignedFile(path);
            const std::string label = std::to_string(size) + " content bytes in " + std::to_string(bytes.size());
            EXPECT_EQ(inspection.digest, sha256Digest(viewOf(bytes))) << label;
            EXPECT_EQ(inspection.marked, whole.marked) << label;
            ASSERT_EQ(inspection.record.has_value(), whole.record.has_value()) << label;
            if (whole.record) {
                EXPECT_EQ(inspection.record->encode(), whole.record->encode()) << label;
                EXPECT_EQ(inspection.contentDigest, sha256Digest(whole.content)) << label;
            }
        }
        EXPECT_EQ(readSignedFile(directory.write("file", signedBytes)).content, bytesOf(content)) << size;
    }
}

}  // namespace
}  // namespace talvo
