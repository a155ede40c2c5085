#pragma once

#include <exception>
#include <string>
#include <utility>

namespace talvo {

// The desktop app's own failure: one finished Chinese sentence, final
// punctuation included, that says what happened and what stayed as it was.
// It is shown to the user exactly as it stands.
class UserFacingError : public std::exception {
public:
    explicit UserFacingError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace talvo
