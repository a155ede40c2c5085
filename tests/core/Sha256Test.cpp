/*
 * Tests the Sha256 hasher for both engines, the portable one and the one using processor SHA
 * extensions; the second is skipped where shaExtensionsAvailable is false. The results are checked
 * against published vectors and against OpenSSL's one-shot SHA256. hexOf feeds a message in chosen
 * pieces, which tests the buffering across 64-byte blocks. Other tests cover copying a hasher
 * mid-stream, reuse after finish, the hex helpers and hashing a file descriptor.
 */
#include "core/Sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

// The reference digest from OpenSSL, put through the same hexString so the two sides compare as
// text.
std::string opensslHex(const std::string& message) {
    Sha256Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    return hexString(digest);
}

// Every test below runs once per engine; the one this machine lacks is skipped.
class Sha256EngineTest : public testing::TestWithParam<Sha256::Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Sha256::Engine::shaExtensions && !Sha256::shaExtensionsAvailable()) {
            GTEST_SKIP() << "this processor has no SHA extensions";
        }
    }

    // The message fed in the given pieces (the last piece takes the rest).
    std::string hexOf(std::string_view message, const std::vector<std::size_t>& pieces = {}) const {
        // Each piece is clamped to what remains, so pieces longer than the message become empty
        // updates. The rest, possibly empty, is always fed last. For 100 bytes with pieces {63,
        // 1}, the updates are 63, 1 and 36 bytes.
        Sha256 hasher(GetParam());
        for (const std::size_t piece : pieces) {
            const std::size_t taken = std::min(piece, message.size());
            hasher.update(viewOf(message.substr(0, taken)));
            message.remove_prefix(taken);
        }
        hasher.update(viewOf(message));
        return hexString(hasher.finish());
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::Values(Sha256::Engine::portable, Sha256::Engine::shaExtensions),
                         [](const auto& info) {
                             // Gives each instance a readable name in the test output.
                             return info.param == Sha256::Engine::portable ? "Portable" : "ShaExtensions";
                         });

TEST_P(Sha256EngineTest, MatchesPublishedVectors) {
    struct Vector {
        std::string message;
        std::string hex;
    };
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& vector : vectors) {
        EXPECT_EQ(hexOf(vector.message), vector.hex) << "message of " << vector.message.size() << " bytes";
    }
}

TEST_P(Sha256EngineTest, PaddingBoundariesAgreeWithOpenSsl) {
    // SHA-256 padding adds one 0x80 byte and an 8-byte length. So 55 bytes is the longest tail
    // that fits in one final block (64 − 1 − 8), and 56 needs a second block. The same edges
    // repeat at 119/120, and 64 and 128 sit on whole blocks.
    for (const std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
        std::string message(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            // Deterministic, varied bytes, including zero at no fixed place.
            message[i] = char(i * 7 + 3);
        }
        EXPECT_EQ(hexOf(message), opensslHex(message)) << length << " bytes";
        // The same bytes fed across the block edge, one byte short of it and
        // in single bytes.
        EXPECT_EQ(hexOf(message, {63, 1}), opensslHex(message)) << length << " bytes in pieces";
        // One update per byte, then the empty remainder.
        EXPECT_EQ(hexOf(message, std::vector<std::size_t>(length, 1)), opensslHex(message)) << length << " bytes";
    }
}

TEST_P(Sha256EngineTest, RandomMessagesInRandomPiecesAgreeWithOpenSsl) {
    // A fixed seed, so a failing round repeats on every run.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 200; ++round) {
        // Lengths from 0 to 5000, with up to six pieces of 0 to 300 bytes, so zero-length updates
        // and pieces that straddle blocks both occur.
        std::string message(std::uniform_int_distribution<std::size_t>(0, 5000)(random), '\0');
        for (char& c : message) {
            c = char(random());
        }
        std::vector<std::size_t> pieces(std::uniform_int_distribution<std::size_t>(0, 6)(random));
        for (std::size_t& piece : pieces) {
            piece = std::uniform_int_distribution<std::size_t>(0, 300)(random);
        }
        EXPECT_EQ(hexOf(message, pieces), opensslHex(message)) << message.size() << " bytes";
    }
}

TEST_P(Sha256EngineTest, CopyGivesThePrefixDigestAndTheOriginalGoesOn) {
    const std::string message(1000, 'x');
    Sha256 hasher(GetParam());
    hasher.update(viewOf(std::string_view(message).substr(0, 333)));
    // A copy taken after 333 bytes finishes with that prefix's digest. The original goes on to
    // hash all 1000 bytes unaffected.
    Sha256 prefix = hasher;
    hasher.update(viewOf(std::string_view(message).substr(333)));
    EXPECT_EQ(hexString(prefix.finish()), opensslHex(message.substr(0, 333)));
    EXPECT_EQ(hexString(hasher.finish()), opensslHex(message));
    // A finished hasher starts again from the empty message.
    EXPECT_EQ(hexString(hasher.finish()), opensslHex(""));
}

TEST(Sha256, HexDigitsJoinedEqualsHexAndIsLowerCase) {
    const std::string message = "Talvo IP \xe4\xb8\xad\xe6\x96\x87";
    // hexDigits gives one two-character piece per digest byte, 32 in all. The message includes
    // non-ASCII bytes.
    const auto pieces = hexDigits(sha256Digest(viewOf(message)));
    ASSERT_EQ(pieces.size(), 32u);
    std::string joined;
    for (const auto& piece : pieces) {
        ASSERT_EQ(piece.size(), 2u);
        joined += piece;
    }
    EXPECT_EQ(joined, sha256Hex(message));
    EXPECT_EQ(joined.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Sha256, HexFormIsExactlySixtyFourLowerCaseDigits) {
    const std::string digest = sha256Hex(std::string_view("abc"));
    EXPECT_TRUE(isSha256Hex(digest));
    // isSha256Hex accepts only 64 lower-case hex digits. It refuses 63 and 65 digits, an
    // upper-case letter, a non-hex letter, a trailing space and the empty string.
    const std::string refused[] = {
        digest.substr(1),           digest + "0", std::string(63, 'a') + "A", std::string(63, 'a') + "g",
        std::string(63, 'a') + " ", "",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(isSha256Hex(text)) << text;
    }
}

TEST(Sha256, FileDigestEqualsMemoryDigest) {
    test::TempDir dir;
    // Larger than one 64 KiB read, and not a multiple of it.
    std::string contents(200 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) {
        contents[i] = char(i * 31 + (i >> 8));
    }
    const auto path = dir.write("blob", contents);
    // The file is 200 KiB plus 17 bytes, so its tail is a partial read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Sha256Digest fromFile = sha256File(fd);
    ::close(fd);
    // The raw digests are compared, not their hex forms.
    EXPECT_EQ(fromFile, sha256Digest(viewOf(contents)));
}

TEST(Sha256, FileDigestOfUnreadableDescriptorThrows) {
    // An invalid descriptor throws std::system_error instead of returning a digest.
    EXPECT_THROW(sha256File(-1), std::system_error);
}

}  // namespace
}  // namespace talvo
