#pragma once

#include <optional>
#include <stop_token>

#include "core/Bytes.hpp"

namespace talvo {

// The six operations a configuration change needs from the machine. The
// desktop app's runtime implements them over its private files, keychain
// item and connection daemon; tests use a scripted fake. Records are opaque
// bytes (in the desktop app, stored-access JSON) passed through unchanged.
//
// What the transaction relies on: activeConfiguration() changes only through
// commit() (afterwards it returns exactly the committed bytes) and restore()
// (afterwards it returns exactly the given record, or none). An operation
// stopped because the user cancelled throws TaskCancelled or
// LifecycleFailure(cancelled). Operations that wait observe `stop`; a
// rollback passes a token that never stops.
class ConfigurationRuntime {
public:
    virtual ~ConfigurationRuntime() = default;

    // The committed record now in force, or none.
    virtual std::optional<Bytes> activeConfiguration() = 0;

    // Verifies a candidate before anything is written; changes nothing lasting.
    virtual void check(const Bytes& candidate, std::stop_token stop) = 0;

    // Puts the candidate into the running service without committing it.
    virtual void apply(const Bytes& candidate, std::stop_token stop) = 0;

    // Proves that the connection now running for the record works.
    virtual void checkConnection(const Bytes& record, std::stop_token stop) = 0;

    // Records the candidate as the committed configuration.
    virtual void commit(const Bytes& candidate) = 0;

    // Puts the record back into service and commits it again; none removes
    // the candidate so that nothing stays committed.
    virtual void restore(const std::optional<Bytes>& previous, std::stop_token stop) = 0;
};

}  // namespace talvo
