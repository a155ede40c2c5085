#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/JsonReader.hpp"
#include "core/RoutingIdentity.hpp"

namespace talvo {

// One application as routing names it: its bundle identifier and the
// absolute path of its application bundle. The same rules decide which
// paths the software rules file and the system routing plan accept, and the
// same expression turns a bundle path into the process-path pattern that
// the proxy core and the routing core match running processes against.
//
// Records read from JSON are held unchecked; whoever holds them (the plan)
// validates them as a whole. Equality treats canonically equivalent text as
// equal.
struct RoutedApplication {
    std::string bundleIdentifier;
    std::string bundlePath;

    // Applications system routing never takes over, in lower case: Microsoft
    // Edge, both identifiers of WeChat, and this app itself.
    static constexpr std::array<std::string_view, 4> alwaysLocal = {
        "com.microsoft.edgemac",
        "com.tencent.xinwechat",
        "com.tencent.wechat",
        RoutingIdentity::appID,
    };

    static constexpr std::size_t maximumIdentifierBytes = 255;
    static constexpr std::size_t maximumPathBytes = 1024;

    // Checks both texts as validate() does; throws
    // SystemRoutingError::application when they fail.
    RoutedApplication(std::string bundleIdentifier, std::string bundlePath);

    // The JSON form {"bundleIdentifier": ..., "bundlePath": ...}. Reading
    // needs both members as strings, ignores any other member and does not
    // validate; anything else throws JsonReadError.
    static RoutedApplication fromJson(const JsonValue& value);
    nlohmann::json toJson() const;

    // Throws SystemRoutingError::application when the identifier is empty,
    // longer than 255 bytes or not an ASCII letter or digit followed by at
    // least one ASCII letter, digit, "." or "-", or when the path breaks the
    // bundle-path rule.
    void validate() const;

    // The bundle-path rule: an absolute path in standard form below
    // /Applications/ or /Users/<name>/Applications/, ending in ".app", at
    // most 1024 UTF-8 bytes, without control or format characters. Throws
    // SystemRoutingError::application, never saying which test failed.
    static void validateBundlePath(std::string_view path);

    // "^" + the path with each of \ . ^ $ | ? * + ( ) [ ] { } preceded by a
    // backslash + "/Contents/": matches every executable inside the bundle
    // and nothing outside it. Escapes scalar by scalar, so a combining mark
    // after an escaped character never hides it.
    static std::string processPathExpression(std::string_view path);
    std::string processPathExpression() const { return processPathExpression(bundlePath); }

    bool operator==(const RoutedApplication& other) const;

private:
    struct Unchecked {};
    RoutedApplication(Unchecked, std::string bundleIdentifier, std::string bundlePath);
};

}  // namespace talvo
