// issue-device-code: prints one device authorization code that the sandbox's
// service stand-in accepts, for the account window's "我的账户". The code is
// good in every run of this build tree until a run revokes it (the
// revocation lasts as long as that run). It reads the service's signing key
// from the build tree, so only its builder (root for scripts/run) can issue
// codes.
//
//   issue-device-code
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "standins/support/DeviceCodes.hpp"

#ifndef TALVO_SERVICE_SIGNING_KEY
#error "The build names the stand-in service's signing key"
#endif

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: issue-device-code\n");
        return 2;
    }
    std::ifstream file(TALVO_SERVICE_SIGNING_KEY, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "issue-device-code: cannot read %s (it is the builder's alone; as root?)\n",
                     TALVO_SERVICE_SIGNING_KEY);
        return 1;
    }
    try {
        const talvo::Bytes key(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>{});
        std::printf("%s\n", talvo::standin::DeviceCodes(key).issue().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "issue-device-code: %s\n", error.what());
        return 1;
    }
    return 0;
}
