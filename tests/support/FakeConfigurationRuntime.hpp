#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ConfigurationRuntime.hpp"

namespace talvo::test {

// A ConfigurationRuntime over one committed record in memory. By default
// every operation succeeds, commit() and restore() set the committed record,
// and the waiting operations stop with TaskCancelled when their token is
// cancelled on entry, as the desktop app's would. Tests script a call to
// fail or to do something else instead, and read the calls made.
class FakeConfigurationRuntime : public ConfigurationRuntime {
public:
    enum class Operation { activeConfiguration, check, apply, checkConnection, commit, restore };

    struct Call {
        Operation operation;
        std::optional<Bytes> record;  // the argument; none for activeConfiguration
        bool stopPossible = false;    // whether the token handed in could ever stop

        friend bool operator==(const Call&, const Call&) = default;
    };

    // Runs in place of the default behaviour; may throw or change `active`.
    using Action = std::function<void(FakeConfigurationRuntime&, const std::optional<Bytes>& record)>;

    explicit FakeConfigurationRuntime(std::optional<Bytes> active = std::nullopt) : active(std::move(active)) {}

    // Scripts the `occurrence`-th call of the operation (counting from 1), or
    // every call when `occurrence` is 0. A later script for the same call wins.
    void script(Operation operation, Action action, int occurrence = 0);
    void fail(Operation operation, std::exception_ptr error, int occurrence = 0);

    // Every call made, activeConfiguration included.
    const std::vector<Call>& calls() const noexcept { return calls_; }
    // The operations called, in order, without the reads of activeConfiguration.
    std::vector<Operation> operations() const;

    std::optional<Bytes> activeConfiguration() override;
    void check(const Bytes& candidate, std::stop_token stop) override;
    void apply(const Bytes& candidate, std::stop_token stop) override;
    void checkConnection(const Bytes& record, std::stop_token stop) override;
    void commit(const Bytes& candidate) override;
    void restore(const std::optional<Bytes>& previous, std::stop_token stop) override;

    // The committed record.
    std::optional<Bytes> active;

private:
    // True when a script ran in place of the default behaviour.
    bool record(Operation operation, const std::optional<Bytes>& argument, const std::stop_token& stop);

    std::vector<Call> calls_;
    std::map<std::pair<Operation, int>, Action> scripts_;
};

std::string_view name(FakeConfigurationRuntime::Operation operation) noexcept;

}  // namespace talvo::test
