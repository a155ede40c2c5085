#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/OwnerOnlyFiles.hpp"

namespace talvo {

// The keychain refused or failed an operation. The text is for developers;
// callers show their own sentences. `step()` says whether the failure came
// while reading or comparing an item, writing one, or deleting one.
class KeychainError : public std::runtime_error {
public:
    enum class Step { read, write, remove };

    KeychainError(Step step, const std::string& what) : std::runtime_error(what), step_(step) {}

    Step step() const noexcept { return step_; }

private:
    Step step_;
};

// Generic-password items of the user's keychain, each named by a service and
// an account. The Linux build keeps them in a per-user directory
// (FileKeychain); tests use a fake that can fail each operation. Every
// operation throws KeychainError when the keychain fails; a missing item is
// an outcome, not a failure.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's data, or none when no item exists.
    virtual std::optional<Bytes> read(std::string_view service, std::string_view account) = 0;

    // Replaces the data of an existing item; false, with nothing written,
    // when there is none.
    virtual bool update(std::string_view service, std::string_view account, BytesView data) = 0;

    // Adds a new item; false when one exists already, which stays as it was.
    virtual bool add(std::string_view service, std::string_view account, BytesView data) = 0;

    // Deletes the item; false when there is none.
    virtual bool remove(std::string_view service, std::string_view account) = 0;

    enum class Comparison {
        removed,    // the item held exactly the expected data and is gone
        absent,     // there was no item
        different,  // the item holds other data and stays
    };

    // Deletes the item only while it holds exactly `expected`: the
    // comparison and the deletion see the same item, with no change between.
    virtual Comparison removeIfEqual(std::string_view service, std::string_view account, BytesView expected) = 0;
};

// The Linux keychain: one directory per user (mode 0700) holding one
// directory per service (0700) and one file per item (0600), each written
// atomically. One lock file serialises every operation on the store, across
// processes. Items are protected by their file modes, not encrypted.
//
// Deleting an item (remove, removeIfEqual) also removes, under the lock,
// the temporaries that writes killed before their rename left in the
// service's directory, whether or not the item was there.
//
// Service and account names become file names: every byte outside
// [A-Za-z0-9._-], and a leading ".", is written as "%" and two upper-case
// hexadecimal digits, so no name can climb out of its directory or collide
// with the store's own files. An empty name is a programming error
// (std::invalid_argument).
class FileKeychain : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path directory, const FileCalls& calls = FileCalls::system());

    // The keychain of the process's real user, in its home directory.
    static std::filesystem::path userDirectory();

    std::optional<Bytes> read(std::string_view service, std::string_view account) override;
    bool update(std::string_view service, std::string_view account, BytesView data) override;
    bool add(std::string_view service, std::string_view account, BytesView data) override;
    bool remove(std::string_view service, std::string_view account) override;
    Comparison removeIfEqual(std::string_view service, std::string_view account, BytesView expected) override;

private:
    class Lock;
    std::optional<Lock> lock(KeychainError::Step step, bool create) const;
    std::optional<Bytes> readItem(const std::filesystem::path& item, KeychainError::Step step) const;
    void writeItem(std::string_view service, std::string_view account, BytesView data) const;
    void removeItem(const std::filesystem::path& item) const;
    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

    const std::filesystem::path directory_;
    const FileCalls& calls_;
};

}  // namespace talvo
