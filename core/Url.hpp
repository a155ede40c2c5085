#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// An absolute URL (RFC 3986) split into the parts the service clients check:
// the update feed and the installer address must be "https" on one host and
// port and carry no user, password or fragment. Parsing is strict: a text
// with a character the RFC does not allow (white space, non-ASCII, a bad
// percent escape) is not a URL. Two URLs are equal when their texts are.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    // Lower-cased, since schemes are case-insensitive.
    const std::string& scheme() const noexcept { return scheme_; }
    // The host as written (brackets of an IPv6 literal removed); none when
    // the URL has no authority or an empty host.
    const std::optional<std::string>& host() const noexcept { return host_; }
    // None when the authority names no port, or an empty one.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // True when the authority holds user information, a user name or a
    // password, even an empty one.
    bool hasUserInfo() const noexcept { return hasUserInfo_; }
    // True when the text has a "#", even with nothing after it.
    bool hasFragment() const noexcept { return hasFragment_; }

    friend bool operator==(const Url& left, const Url& right) noexcept { return left.text_ == right.text_; }

private:
    Url() = default;

    std::string text_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool hasUserInfo_ = false;
    bool hasFragment_ = false;
};

}  // namespace talvo
