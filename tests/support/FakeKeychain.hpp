#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Keychain.hpp"

namespace talvo::test {

// A keychain in memory. Tests tell it to fail an operation with a given
// step, or to report a removal that leaves the item in place, as a keychain
// whose deletion did not take would. It records every operation it was
// asked for as "operation service/account".
class FakeKeychain : public Keychain {
public:
    enum class Operation { read, update, add, remove, removeIfEqual };
    using Step = KeychainError::Step;

    void fail(Operation operation, Step step) { failures_[operation] = step; }
    void keepItemsOnRemoval(bool keep = true) { keepItems_ = keep; }

    std::optional<Bytes> item(const std::string& service, const std::string& account) const;
    void setItem(const std::string& service, const std::string& account, Bytes data);

    const std::vector<std::string>& calls() const noexcept { return calls_; }

    std::optional<Bytes> read(std::string_view service, std::string_view account) override;
    bool update(std::string_view service, std::string_view account, BytesView data) override;
    bool add(std::string_view service, std::string_view account, BytesView data) override;
    bool remove(std::string_view service, std::string_view account) override;
    Comparison removeIfEqual(std::string_view service, std::string_view account, BytesView expected) override;

private:
    using Key = std::pair<std::string, std::string>;
    Key begin(Operation operation, const char* name, std::string_view service, std::string_view account);

    std::map<Key, Bytes> items_;
    std::map<Operation, Step> failures_;
    bool keepItems_ = false;
    std::vector<std::string> calls_;
};

}  // namespace talvo::test
