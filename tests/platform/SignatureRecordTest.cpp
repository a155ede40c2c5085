/*
 * Tests signature records appended to files. A signed file holds its content, then an encoded
 * record, then a 24-byte trailer: eight little-endian bytes give the record's length, followed by
 * a fixed sixteen-byte marker. inspectFile, which reads in pieces, must agree with readSignedFile,
 * which reads the whole file, for plain, signed and damaged files of sizes around a piece's edge.
 * Other tests check the limits applied when reading and encoding records. The last test checks
 * that KeptInspections reuses an inspection only for a file whose stat is unchanged and that only
 * its owner may write.
 */
#include "platform/SignatureRecord.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/UniqueFd.hpp"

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
            // Each byte depends on its position, so reading at the wrong offset would change the
            // digest.
            content[i] = char(i * 13 + (i >> 9));
        }
        // The record carries the true digest of each content, so the signed bytes hold a record
        // that matches them.
        record.contentDigest = sha256Digest(viewOf(content));
        const std::string signedBytes = textOf(appendSignature(viewOf(content), record));
        // The byte replaced is the one at size - 25, which is the last byte of the record just
        // before the 24-byte trailer. The trailer stays intact, so the file is still marked but
        // its record is damaged.
        const std::string malformed =
            signedBytes.substr(0, signedBytes.size() - 25) + "x" + signedBytes.substr(signedBytes.size() - 24);
        for (const std::string& bytes : {content, signedBytes, malformed}) {
            const auto path = directory.write("file", bytes);
            const FileInspection inspection = inspectFile(path);
            const SignedFile whole = readSignedFile(path);
            const std::string label = std::to_string(size) + " content bytes in " + std::to_string(bytes.size());
            // digest covers every byte of the file, record and trailer included; contentDigest
            // below covers the content alone.
            EXPECT_EQ(inspection.digest, sha256Digest(viewOf(bytes))) << label;
            EXPECT_EQ(inspection.marked, whole.marked) << label;
            // An ASSERT, so this iteration stops here, before the record is dereferenced, if the
            // two readers disagree.
            ASSERT_EQ(inspection.record.has_value(), whole.record.has_value()) << label;
            if (whole.record) {
                EXPECT_EQ(inspection.record->encode(), whole.record->encode()) << label;
                EXPECT_EQ(inspection.contentDigest, sha256Digest(whole.content)) << label;
            }
        }
        // Stripping the record and trailer must give back exactly the content, even when the
        // content is empty.
        EXPECT_EQ(readSignedFile(directory.write("file", signedBytes)).content, bytesOf(content)) << size;
    }
}

// A file of `size` bytes, all but its end a hole, ending with `tail`.
std::filesystem::path sparseFile(const test::TempDir& directory, std::uint64_t size, std::string_view tail) {
    // Creates the file empty, then reopens it for writing.
    const std::filesystem::path path = directory.write("sparse", "");
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Extending with ftruncate leaves a hole, so even a size beyond the largest allowed file uses
    // almost no disk.
    EXPECT_EQ(::ftruncate(file.get(), off_t(size)), 0);
    // The tail ends exactly at size, so size must be at least tail.size().
    EXPECT_EQ(::pwrite(file.get(), tail.data(), tail.size(), off_t(size - tail.size())), ssize_t(tail.size()));
    return path;
}

// The 24-byte trailer that claims a record of `length` bytes.
std::string trailer(std::uint64_t length) {
    std::string bytes;
    // Least significant byte first: a length of 16 gives 0x10 followed by seven zero bytes.
    for (int index = 0; index < 8; ++index, length >>= 8) {
        bytes += char(length & 0xFF);
    }
    return bytes + "TALVOSIGNATURE01";
}

// Both cases find the trailer, so the file is marked. Yet neither may yield a record or an offset:
// one claims more bytes than the file holds, the other claims more than largestRecord allows.
TEST(SignatureRecord, ReadsNoMoreThanARecordCanHoldNorAFileTooLargeToBeCode) {
    test::TempDir directory;
    const struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t claimed;
    } cases[] = {
        {"a length beyond the file", 1024, std::uint64_t(1) << 30},
        {"a length beyond any record, inside the file", SignatureLimits::largestRecord + 4096,
         SignatureLimits::largestRecord + 1},
    };
    for (const Case& item : cases) {
        const std::filesystem::path path = sparseFile(directory, item.size, trailer(item.claimed));
        const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const RecordReading reading = readRecord(file.get(), item.size, path);
        EXPECT_TRUE(reading.marked) << item.name;
        EXPECT_FALSE(reading.record) << item.name;
        EXPECT_FALSE(reading.offset) << item.name;
    }

    // Larger than any code: refused before a byte of it is hashed.
    const std::filesystem::path huge = sparseFile(directory, SignatureLimits::largestFile + 1, trailer(16));
    EXPECT_THROW(inspectFile(huge), SignatureFormatError);
    EXPECT_THROW(readSignedFile(huge), SignatureFormatError);
    FileInspections files;
    // Built with no kept store, so recordOf has to read the file itself.
    EXPECT_THROW(files.recordOf(huge), SignatureFormatError);
}

TEST(SignatureRecord, WritesNoRecordItCouldNotReadBack) {
    SignatureRecord record;
    record.identifier = "com.talvo.ip.prototype";
    record.mainExecutable = "Contents/MacOS/Talvo IP";
    // Exactly mostSealedFiles entries is the largest seal allowed; it must encode, decode again
    // and fit within largestRecord.
    record.seal.resize(SignatureLimits::mostSealedFiles, SealedFile{"Contents/file", false, {}});
    const Bytes largest = record.encode();
    ASSERT_TRUE(SignatureRecord::decode(largest));
    EXPECT_LE(largest.size(), SignatureLimits::largestRecord);
    // Copying the last entry puts the count one over the limit, so encode must refuse it.
    record.seal.push_back(record.seal.back());
    EXPECT_THROW(record.encode(), SignatureFormatError);
    // The count is restored so that the next refusal can come from the identifier's length alone.
    record.seal.pop_back();
    record.identifier = std::string(SignatureLimits::largestText + 1, 'x');
    EXPECT_THROW(record.encode(), SignatureFormatError);
}

TEST(SignatureRecord, KeptInspectionsAnswerOnlyForAnUnchangedFileOnlyItsOwnerMayChange) {
    test::TempDir directory;
    // Mode 0644, so only the owner may write the file.
    const std::filesystem::path path = directory.write("file", "contents", 0644);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    KeptInspections kept;
    FileInspections first(&kept);
    const FileInspection inspection = first.of(path);
    // Looking up by the stat taken before inspection finds the entry that first.of stored.
    ASSERT_TRUE(kept.find(status));
    EXPECT_EQ(kept.find(status)->digest, inspection.digest);

    // Rewritten, the file has another identity and is read again.
    directory.write("file", "changed!", 0644);
    struct stat changed {};
    ASSERT_EQ(::stat(path.c_str(), &changed), 0);
    EXPECT_FALSE(kept.find(changed));
    FileInspections second(&kept);
    EXPECT_EQ(second.of(path).digest, sha256Digest(viewOf("changed!")));

    // A file others may write could change under the same identity.
    const std::filesystem::path shared = directory.write("shared", "contents", 0664);
    ::chmod(shared.c_str(), 0664);
    FileInspections third(&kept);
    third.of(shared);
    ASSERT_EQ(::stat(shared.c_str(), &status), 0);
    // The group-writable file was inspected but nothing was kept for it.
    EXPECT_FALSE(kept.find(status));

    // A file changed while it was read is not kept either.
    KeptInspections fresh;
    struct stat before = changed;
    // The before stat differs from the after stat only by one nanosecond of modification time.
    before.st_mtim.tv_nsec ^= 1;
    fresh.keep(before, changed, inspection);
    EXPECT_FALSE(fresh.find(changed));
}

}  // namespace
}  // namespace talvo
