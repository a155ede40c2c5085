#include "core/RoutedApplication.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/SystemRoutingError.hpp"
#include "core/Text.hpp"
#include "core/Unicode.hpp"

namespace talvo {
namespace {

constexpr std::string_view escapedCharacters = "\\.^$|?*+()[]{}";

[[noreturn]] void refuse() {
    throw SystemRoutingException(SystemRoutingError::application);
}

void validateBundleIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > RoutedApplication::maximumIdentifierBytes) {
        refuse();
    }
    // Checked by hand rather than with a regular expression: a "$" anchor
    // would also let a trailing line break through.
    if (identifier.size() < 2 || !isAsciiAlphanumeric(identifier.front())) {
        refuse();
    }
    for (const char c : identifier.substr(1)) {
        if (!isAsciiAlphanumeric(c) && c != '.' && c != '-') {
            refuse();
        }
    }
}

// Components between "/" characters, empty ones kept. A "/" that carries a
// combining mark is part of a larger character and does not separate.
std::vector<std::string_view> characterComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    std::size_t offset = 0;
    for (const std::string_view character : graphemes(path)) {
        if (character == "/") {
            components.push_back(path.substr(start, offset - start));
            start = offset + 1;
        }
        offset += character.size();
    }
    components.push_back(path.substr(start));
    return components;
}

bool isDotComponent(std::string_view component) noexcept {
    return component == "." || component == "..";
}

bool hasUserApplicationsRoot(const std::vector<std::string_view>& components) {
    return components.size() >= 5 && canonicallyEqual(components[1], "Users") && !components[2].empty() &&
           canonicallyEqual(components[3], "Applications");
}

// What the system makes of the path as a file: absolute, and with no
// component that resolving or standardizing would drop or merge. Checked
// on every "/" byte, whatever characters surround it, because that is how
// the file system reads the path.
bool isStandardAbsolutePath(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    std::size_t start = 1;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view component =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || isDotComponent(component)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

RoutedApplication::RoutedApplication(std::string bundleIdentifier, std::string bundlePath)
    : bundleIdentifier(std::move(bundleIdentifier)), bundlePath(std::move(bundlePath)) {
    validate();
}

RoutedApplication::RoutedApplication(Unchecked, std::string bundleIdentifier, std::string bundlePath)
    : bundleIdentifier(std::move(bundleIdentifier)), bundlePath(std::move(bundlePath)) {}

RoutedApplication RoutedApplication::fromJson(const JsonValue& value) {
    const JsonValue* identifier = value.find("bundleIdentifier");
    const JsonValue* path = value.find("bundlePath");
    if (identifier == nullptr || !identifier->isString() || path == nullptr || !path->isString()) {
        throw JsonReadError("a routed application needs the text members bundleIdentifier and bundlePath");
    }
    return RoutedApplication(Unchecked{}, identifier->string(), path->string());
}

nlohmann::json RoutedApplication::toJson() const {
    return nlohmann::json{{"bundleIdentifier", bundleIdentifier}, {"bundlePath", bundlePath}};
}

void RoutedApplication::validate() const {
    validateBundleIdentifier(bundleIdentifier);
    validateBundlePath(bundlePath);
}

void RoutedApplication::validateBundlePath(std::string_view path) {
    const std::optional<std::u32string> scalars = decodeUtf8(path);
    if (!scalars) {
        refuse();
    }
    const std::vector<std::string_view> components = characterComponents(path);
    if (!startsWithCanonically(path, "/Applications/") && !hasUserApplicationsRoot(components)) {
        refuse();
    }
    if (!endsWithCanonically(path, ".app")) {
        refuse();
    }
    if (path.size() > maximumPathBytes) {
        refuse();
    }
    for (const std::string_view component : components) {
        if (isDotComponent(component)) {
            refuse();
        }
    }
    for (std::size_t i = 1; i < components.size(); ++i) {
        if (components[i].empty()) {
            refuse();
        }
    }
    for (const char32_t scalar : *scalars) {
        const std::string_view category = generalCategory(scalar);
        if (category == "Cc" || category == "Cf") {
            refuse();
        }
    }
    if (!isStandardAbsolutePath(path)) {
        refuse();
    }
}

std::string RoutedApplication::processPathExpression(std::string_view path) {
    std::string expression = "^";
    expression.reserve(path.size() * 2 + 11);
    // Every escaped character is ASCII and no byte of a multi-byte UTF-8
    // sequence is, so going byte by byte is going scalar by scalar.
    for (const char c : path) {
        if (escapedCharacters.find(c) != std::string_view::npos) {
            expression += '\\';
        }
        expression += c;
    }
    expression += "/Contents/";
    return expression;
}

bool RoutedApplication::operator==(const RoutedApplication& other) const {
    const auto same = [](std::string_view a, std::string_view b) {
        if (a == b) {
            return true;
        }
        return isValidUtf8(a) && isValidUtf8(b) && canonicallyEqual(a, b);
    };
    return same(bundleIdentifier, other.bundleIdentifier) && same(bundlePath, other.bundlePath);
}

}  // namespace talvo
