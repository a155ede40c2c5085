#pragma once

#include <memory>

#include "platform/Authorizer.hpp"

namespace talvo::test {

// An authorizer that counts the authorizations it made and those still
// alive, and refuses to make one while `refuse` is set.
class FakeAuthorizer : public Authorizer {
public:
    std::unique_ptr<Authorization> create() override {
        if (refuse) {
            return nullptr;
        }
        ++created;
        return std::make_unique<Token>(alive_);
    }

    // Authorizations made and not yet freed.
    int alive() const noexcept { return *alive_; }

    bool refuse = false;
    int created = 0;

private:
    class Token : public Authorization {
    public:
        explicit Token(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
        ~Token() override { --*alive_; }

    private:
        std::shared_ptr<int> alive_;
    };

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace talvo::test
