/*
 * Implements Url::parse, which takes a text apart from the outside in. It reads the scheme up to
 * the first colon, then cuts off the fragment and the query. Next comes the authority after "//":
 * user information, a host or bracketed literal, and a port. The path is checked last. Each part
 * is checked against its allowed characters with isWellFormed, and any failure gives no URL at all
 * rather than a partial one.
 */
#include "core/Url.hpp"

#include <charconv>

#include "core/Text.hpp"

namespace talvo {
namespace {

bool isUnreserved(char c) noexcept {
    return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(char c) noexcept {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character is unreserved, a sub-delimiter, one of `extra`,
// or part of a well-formed percent escape.
bool isWellFormed(std::string_view part, std::string_view extra) noexcept {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // A '%' needs two hex digits after it, and the index then skips them, so "%4" or a
            // trailing '%' fails.
            if (i + 2 >= part.size() || !isAsciiHexDigit(part[i + 1]) || !isAsciiHexDigit(part[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isIpLiteral(std::string_view inside) noexcept {
    // IPv6 addresses and the "v" future form: hexadecimal digits, colons,
    // dots, and the unreserved and sub-delimiter characters of the future form.
    if (inside.empty()) {
        return false;
    }
    for (char c : inside) {
        if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    // The full text is kept exactly as given, since equality compares it.
    url.text_ = std::string(text);

    const std::size_t colon = text.find(':');
    // The scheme ends at the first colon and must start with a letter, so text with no colon, or
    // starting with one, is refused.
    if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(text[0])) {
        return std::nullopt;
    }
    const std::string_view scheme = text.substr(0, colon);
    for (char c : scheme) {
        if (!isAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    url.scheme_ = asciiLowercase(scheme);

    std::string_view rest = text.substr(colon + 1);
    // The fragment is cut off before the query is sought, so a '?' after '#' stays in the
    // fragment.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.hasFragment_ = true;
        if (!isWellFormed(rest.substr(hash + 1), ":@/?")) {
            return std::nullopt;
        }
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        if (!isWellFormed(rest.substr(question + 1), ":@/?")) {
            return std::nullopt;
        }
        rest = rest.substr(0, question);
    }

    std::string_view path = rest;
    if (rest.starts_with("//")) {
        // The authority runs from after "//" to the next '/' or to the end. With no '/', the path
        // is empty.
        const std::size_t slash = rest.find('/', 2);
        std::string_view authority =
            rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        // The user information is split at the first '@'. A later '@' stays in the host, where
        // isWellFormed with no extra characters refuses it.
        if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
            url.hasUserInfo_ = true;
            const std::string_view userInfo = authority.substr(0, at);
            if (!isWellFormed(userInfo, ":")) {
                return std::nullopt;
            }
            authority = authority.substr(at + 1);
        }

        std::string_view host = authority;
        std::string_view port;
        if (authority.starts_with('[')) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos || !isIpLiteral(authority.substr(1, close - 1))) {
                return std::nullopt;
            }
            host = authority.substr(1, close - 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') {
                    return std::nullopt;
                }
                port = after.substr(1);
            }
        } else {
            // The last colon splits host from port, and a colon left in the host fails the check
            // below. For "example.com:8443" this gives host "example.com" and port 8443.
            if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
                host = authority.substr(0, portColon);
                port = authority.substr(portColon + 1);
            }
            if (!isWellFormed(host, "")) {
                return std::nullopt;
            }
        }
        // An empty port, as in "host:", leaves port_ unset.
        if (!port.empty()) {
            for (char c : port) {
                if (!isAsciiDigit(c)) {
                    return std::nullopt;
                }
            }
            unsigned value = 0;
            const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
            // The digit loop has already refused signs and other characters. from_chars reports
            // values too large for unsigned, and the range check caps the rest at 65535.
            if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
                return std::nullopt;
            }
            url.port_ = std::uint16_t(value);
        }
        if (!host.empty()) {
            url.host_ = std::string(host);
        }
    }
    // Without "//" the whole remainder is the path, so in "mailto:a@b" the "a@b" is checked here.
    if (!isWellFormed(path, ":@/")) {
        return std::nullopt;
    }
    return url;
}

}  // namespace talvo
