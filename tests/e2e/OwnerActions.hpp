#pragma once

#include <cstdio>
#include <exception>
#include <functional>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {

// Runs `action` in a child process as the owner, with the owner's private
// data directory, as the desktop app would. 0 when it returned; 1 when it
// threw, with the error's text on standard error.
inline int asOwner(const std::function<void(const PrivateFiles&)>& action) {
    return asUser(ownerUid, [&] {
        try {
            action(PrivateFiles(PrivateFiles::userRoot()));
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "as the owner: %s\n", error.what());
            return 1;
        }
    });
}

}  // namespace talvo::e2e
