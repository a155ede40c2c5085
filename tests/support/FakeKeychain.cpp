/*
 * Holds keychain items in a map keyed by service and account. Every interface operation first goes
 * through begin, which logs the call and throws any KeychainError set for that operation, and only
 * then touches the map. item and setItem skip begin, so tests can seed and inspect items without
 * leaving a record or meeting a failure.
 */
#include "tests/support/FakeKeychain.hpp"

#include <algorithm>

namespace talvo::test {

std::optional<Bytes> FakeKeychain::item(const std::string& service, const std::string& account) const {
    const auto found = items_.find({service, account});
    return found == items_.end() ? std::nullopt : std::optional<Bytes>(found->second);
}

void FakeKeychain::setItem(const std::string& service, const std::string& account, Bytes data) {
    items_[{service, account}] = std::move(data);
}

FakeKeychain::Key FakeKeychain::begin(Operation operation, const char* name, std::string_view service,
                                      std::string_view account) {
    // The call is logged before the failure check, so a refused operation still shows in calls().
    calls_.push_back(std::string(name) + " " + std::string(service) + "/" + std::string(account));
    if (const auto failure = failures_.find(operation); failure != failures_.end()) {
        throw KeychainError(failure->second, std::string("fake keychain: ") + name + " refused");
    }
    return {std::string(service), std::string(account)};
}

std::optional<Bytes> FakeKeychain::read(std::string_view service, std::string_view account) {
    const Key key = begin(Operation::read, "read", service, account);
    return item(key.first, key.second);
}

bool FakeKeychain::update(std::string_view service, std::string_view account, BytesView data) {
    const Key key = begin(Operation::update, "update", service, account);
    const auto found = items_.find(key);
    // Update only replaces an existing item; a missing one yields false and nothing is added.
    if (found == items_.end()) {
        return false;
    }
    found->second.assign(data.begin(), data.end());
    return true;
}

bool FakeKeychain::add(std::string_view service, std::string_view account, BytesView data) {
    const Key key = begin(Operation::add, "add", service, account);
    // try_emplace leaves an existing item untouched, so a second add for the same key returns
    // false and keeps the first data.
    return items_.try_emplace(key, data.begin(), data.end()).second;
}

bool FakeKeychain::remove(std::string_view service, std::string_view account) {
    const Key key = begin(Operation::remove, "remove", service, account);
    if (!items_.contains(key)) {
        return false;
    }
    // With keepItemsOnRemoval set, removal still reports success but the item stays for later
    // reads.
    if (!keepItems_) {
        items_.erase(key);
    }
    return true;
}

Keychain::Comparison FakeKeychain::removeIfEqual(std::string_view service, std::string_view account,
                                                 BytesView expected) {
    const Key key = begin(Operation::removeIfEqual, "removeIfEqual", service, account);
    const auto found = items_.find(key);
    if (found == items_.end()) {
        return Comparison::absent;
    }
    // The four-iterator std::equal also compares lengths, so an expected value that is only a
    // prefix of the stored one counts as different.
    if (!std::equal(found->second.begin(), found->second.end(), expected.begin(), expected.end())) {
        return Comparison::different;
    }
    if (!keepItems_) {
        items_.erase(found);
    }
    return Comparison::removed;
}

}  // namespace talvo::test
