#pragma once

#include <memory>

namespace talvo {

// An authorization reference: the right to ask for an administrator's
// approval of a system settings change. It holds no right by itself; the
// preferences it is given to obtain their right when they lock. Destroying
// it frees it.
class Authorization {
public:
    Authorization() = default;
    virtual ~Authorization() = default;
    Authorization(const Authorization&) = delete;
    Authorization& operator=(const Authorization&) = delete;
};

// Creates authorization references with no rights and no environment that
// may interact with the user. Tests use a fake that can refuse.
class Authorizer {
public:
    virtual ~Authorizer() = default;

    // A fresh authorization, or null when the system refuses to make one.
    virtual std::unique_ptr<Authorization> create() = 0;
};

// The Linux build's authorizer. An authorization without rights is only a
// token here: whether a change is allowed is decided by the file system when
// the network preferences store is locked for writing.
class SystemAuthorizer : public Authorizer {
public:
    std::unique_ptr<Authorization> create() override;
};

}  // namespace talvo
