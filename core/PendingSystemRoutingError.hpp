#pragma once
// TEMPORARY stand-in until core/SystemRoutingError.hpp lands on main; this
// file is deleted then and must never be merged.
#include <exception>

namespace talvo {

enum class SystemRoutingError { application, policy, ownership, signature, recovery, networkConflict, unavailable };

class SystemRoutingException : public std::exception {
public:
    explicit SystemRoutingException(SystemRoutingError error) : error_(error) {}
    SystemRoutingError error() const noexcept { return error_; }
    const char* what() const noexcept override { return "system routing error"; }

private:
    SystemRoutingError error_;
};

}  // namespace talvo

