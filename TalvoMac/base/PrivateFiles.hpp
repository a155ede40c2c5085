#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/FileChangeTime.hpp"
#include "core/OwnerOnlyFiles.hpp"

namespace talvo {

// The user's private data directory, through which the desktop app reads,
// writes and deletes every file of its own state. A file is touched only
// when it is a regular file of the real user without group or other
// permission bits (a link is never followed); the directory must be the
// user's own with mode 0700; a file is replaced only by an atomic rename of
// a complete, flushed copy, so a concurrent reader (the connection launcher)
// sees the old file or the new one.
//
// A plain value naming the directory; copy it freely. Every file name is one
// path component below it. Failures are thrown: UserFacingError with the
// sentences below, or std::system_error for what the system refused.
class PrivateFiles {
public:
    // `calls` must outlive every copy; tests pass calls that fail.
    explicit PrivateFiles(std::filesystem::path root, const FileCalls& calls = FileCalls::system());

    // "Library/Application Support/TalvoIP" in the real user's home.
    static std::filesystem::path userRoot();

    const std::filesystem::path& root() const noexcept { return root_; }

    // The whole file, or none when nothing exists at the name (a dangling
    // link included). A file that is not private: "受保护文件的所有者或权限不符，未读取或覆盖。".
    std::optional<Bytes> read(std::string_view name) const;

    // The file's change time, under the checks of read and taken from the
    // descriptor read opened; none when nothing exists at the name.
    std::optional<FileChangeTime> changeTime(std::string_view name) const;

    // Replaces the file atomically with exactly `data`, mode 0600, after the
    // directory and any existing target passed their checks. Cannot create
    // the temporary file: "无法创建私有配置。"; cannot rename it over the
    // target: "无法安全保存配置，原文件未被替换。"; writing or flushing it:
    // the system error. On every failure the target is unchanged and the
    // temporary file gone. Temporaries that killed writes left are removed
    // first; the instance lock keeps other writers out of the directory.
    void write(BytesView data, std::string_view name) const;

    // Deletes the file after the checks of read; a missing file is no error.
    // Temporaries that killed writes left are removed first, as by write.
    void remove(std::string_view name) const;

    // Removes the temporaries that writes killed before their rename left,
    // when the directory passes its checks; never fails. Every deletion
    // does this first; the instance lock keeps every other writer out.
    void removeStaleTemporaries() const noexcept;

    // Checks the directory, or creates it (and missing parents) with mode
    // 0700. A link, another type, another owner or group or other bits:
    // "数据目录已有其他所有者、链接或过宽权限；已停止。请在隔离测试账户中检查。".
    void prepareDirectory() const;

    // Removes the directory when it is empty; one that still holds files is
    // left without error. Another failure:
    // "连接已移除，但数据目录尚未清理完毕；请保留现场。".
    void removeDirectory() const;

private:
    std::filesystem::path path(std::string_view name) const;
    // The file under the checks of read; none when nothing is there.
    std::optional<OwnerOnlyFile> readChecked(std::string_view name) const;

    std::filesystem::path root_;
    const FileCalls* calls_;
};

}  // namespace talvo
