/*
 * Implements the private data directory on top of the owner-only file checks. Every read goes
 * through readChecked, which turns an absent file into none and a refused one into the
 * protected-file sentence. Writes and deletions read their target first, so a file that fails the
 * checks is never replaced or unlinked. prepareDirectory checks or creates the directory before a
 * write and before rmdir.
 */
#include "TalvoMac/base/PrivateFiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

constexpr const char* protectedFileSentence = "受保护文件的所有者或权限不符，未读取或覆盖。";
constexpr const char* directorySentence =
    "数据目录已有其他所有者、链接或过宽权限；已停止。请在隔离测试账户中检查。";
constexpr const char* createSentence = "无法创建私有配置。";
constexpr const char* renameSentence = "无法安全保存配置，原文件未被替换。";
constexpr const char* cleanupSentence = "连接已移除，但数据目录尚未清理完毕；请保留现场。";

}  // namespace

PrivateFiles::PrivateFiles(std::filesystem::path root, const FileCalls& calls)
    : root_(std::move(root)), calls_(&calls) {}

std::filesystem::path PrivateFiles::userRoot() { return homeDirectory() / paths::privateDataDirectory; }

std::filesystem::path PrivateFiles::path(std::string_view name) const {
    // Every name passes requireFileName before it is joined to root_.
    requireFileName(name);
    return root_ / name;
}

std::optional<OwnerOnlyFile> PrivateFiles::readChecked(std::string_view name) const {
    OwnerOnlyFile file = readOwnerOnlyFile(path(name));
    switch (file.state) {
        case OwnerOnly::absent:
            return std::nullopt;
        case OwnerOnly::refused:
            throw UserFacingError(protectedFileSentence);
        case OwnerOnly::accepted:
            break;
    }
    return file;
}

std::optional<Bytes> PrivateFiles::read(std::string_view name) const {
    std::optional<OwnerOnlyFile> file = readChecked(name);
    if (!file) {
        return std::nullopt;
    }
    return std::move(file->contents);
}

std::optional<FileChangeTime> PrivateFiles::changeTime(std::string_view name) const {
    const std::optional<OwnerOnlyFile> file = readChecked(name);
    if (!file) {
        return std::nullopt;
    }
    return file->changed;
}

void PrivateFiles::write(BytesView data, std::string_view name) const {
    prepareDirectory();
    // An existing target that is not private stops the write untouched.
    read(name);
    try {
        replaceOwnerOnlyFile(root_, name, data, *calls_);
    } catch (const ReplaceFailure& failure) {
        switch (failure.step()) {
            case ReplaceStep::create:
                throw UserFacingError(createSentence);
            case ReplaceStep::rename:
                throw UserFacingError(renameSentence);
            case ReplaceStep::write:
                throw;
        }
        // Reached only if step() yields a value outside the three handled cases; the original
        // failure is then rethrown unchanged.
        throw;
    }
}

void PrivateFiles::removeStaleTemporaries() const noexcept {
    try {
        // Only an accepted directory is swept. An absent or refused one returns quietly, as does
        // an inspection error, which keeps the noexcept promise.
        if (inspectOwnerOnly(root_, S_IFDIR) != OwnerOnly::accepted) {
            return;
        }
    } catch (const std::system_error&) {
        // A directory that cannot be examined is left to the next writer.
        return;
    }
    // The real user id matches the owner that the file checks require.
    talvo::removeStaleTemporaries(root_, ::getuid());
}

void PrivateFiles::remove(std::string_view name) const {
    // A deletion clears, as a write does, what writes killed before their
    // rename left.
    removeStaleTemporaries();
    // read applies the ownership checks and gives none for a missing file. A refused file
    // therefore throws before unlink, and a missing one returns without error.
    if (!read(name)) {
        return;
    }
    // A failed unlink surfaces as std::system_error carrying errno, not as a user-facing sentence.
    if (::unlink(path(name).c_str()) != 0) {
        throw std::system_error(errno, std::system_category(), "unlink");
    }
}

void PrivateFiles::prepareDirectory() const {
    switch (inspectOwnerOnly(root_, S_IFDIR)) {
        case OwnerOnly::accepted:
            return;
        case OwnerOnly::refused:
            throw UserFacingError(directorySentence);
        case OwnerOnly::absent:
            createOwnerOnlyDirectory(root_);
            return;
    }
}

void PrivateFiles::removeDirectory() const {
    // An absent directory counts as removed. Returning here keeps prepareDirectory from creating
    // it only to delete it.
    if (inspectOwnerOnly(root_, S_IFDIR) == OwnerOnly::absent) {
        return;
    }
    // A link, a foreign owner or wide permissions throw the directory sentence here, so rmdir only
    // runs on an accepted directory.
    prepareDirectory();
    if (::rmdir(root_.c_str()) != 0) {
        // Linux may report a directory that is not empty either way.
        if (errno == ENOTEMPTY || errno == EEXIST) {
            return;
        }
        // Any other rmdir failure, such as a permission error, becomes the cleanup sentence.
        throw UserFacingError(cleanupSentence);
    }
}

}  // namespace talvo
