#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Sha256.hpp"
#include "launcher/LauncherSystem.hpp"

namespace talvo::test {

// The connection launcher's system as a scripted world: IDs that change when
// the launcher changes them (unless told to ignore it), an owner record, a
// user database, and files and directories by path, each private to the
// current user or not. Every change the launcher makes is recorded.
class FakeLauncherSystem : public launcher::LauncherSystem {
public:
    struct Item {
        Bytes contents;
        bool directory = false;
        // Passes the private-item check (the current user's, no group or
        // other bits, no link).
        bool privateItem = true;
    };

    uid_t uid = 0;
    uid_t euid = 0;
    gid_t gid = 0;
    gid_t egid = 0;
    std::optional<std::uint32_t> owner;
    std::map<uid_t, launcher::Account> accounts;
    std::map<std::filesystem::path, Item> items;
    std::optional<std::filesystem::path> executable;

    bool failInitgroups = false;
    bool failSetgid = false;
    bool failSetuid = false;
    // setgid and setuid report success but change nothing.
    bool idsStayUnchanged = false;

    std::optional<mode_t> mask;
    // "initgroups <name> <gid>", "setgid <gid>", "setuid <uid>", in order.
    std::vector<std::string> identityCalls;
    std::map<std::string, std::string> environment;

    void file(const std::filesystem::path& path, std::string_view contents, bool privateItem = true) {
        items[path] = {bytesOf(contents), false, privateItem};
    }
    void directory(const std::filesystem::path& path, bool privateItem = true) {
        items[path] = {{}, true, privateItem};
    }

    void setFileCreationMask(mode_t value) override { mask = value; }
    uid_t realUserId() override { return uid; }
    uid_t effectiveUserId() override { return euid; }
    gid_t realGroupId() override { return gid; }
    gid_t effectiveGroupId() override { return egid; }
    std::optional<std::uint32_t> installationOwner() override { return owner; }
    std::optional<launcher::Account> account(uid_t id) override {
        const auto found = accounts.find(id);
        return found == accounts.end() ? std::nullopt : std::optional(found->second);
    }
    bool initializeGroups(const std::string& name, gid_t group) override {
        identityCalls.push_back("initgroups " + name + " " + std::to_string(group));
        return !failInitgroups;
    }
    bool setGroupId(gid_t group) override {
        identityCalls.push_back("setgid " + std::to_string(group));
        if (!failSetgid && !idsStayUnchanged) {
            gid = egid = group;
        }
        return !failSetgid;
    }
    bool setUserId(uid_t user) override {
        identityCalls.push_back("setuid " + std::to_string(user));
        if (!failSetuid && !idsStayUnchanged) {
            uid = euid = user;
        }
        return !failSetuid;
    }
    void setEnvironment(const std::string& name, const std::string& value) override { environment[name] = value; }
    bool exists(const std::filesystem::path& path) override { return items.count(path) != 0; }
    bool isPrivateItem(const std::filesystem::path& path, bool isDirectory) override {
        const auto found = items.find(path);
        return found != items.end() && found->second.directory == isDirectory && found->second.privateItem;
    }
    std::optional<std::filesystem::path> executablePath() override { return executable; }
    std::optional<PropertyList> propertyList(const std::filesystem::path& path) override {
        const auto found = regularFile(path);
        if (!found) {
            return std::nullopt;
        }
        try {
            return PropertyList::parse(found->contents);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<std::string> fileSha256(const std::filesystem::path& path) override {
        const auto found = regularFile(path);
        return found ? std::optional(sha256Hex(found->contents)) : std::nullopt;
    }
    std::optional<Bytes> readPrivateFile(const std::filesystem::path& path) override {
        const auto found = regularFile(path);
        return found && found->privateItem ? std::optional(found->contents) : std::nullopt;
    }

private:
    const Item* regularFile(const std::filesystem::path& path) const {
        const auto found = items.find(path);
        return found == items.end() || found->second.directory ? nullptr : &found->second;
    }
};

}  // namespace talvo::test
