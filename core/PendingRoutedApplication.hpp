/*
 * Describes one application by its bundle identifier and bundle path, reads and writes it as a
 * two-field JSON object, and checks both fields against fixed rules. Any breach throws
 * SystemRoutingException(application). It also turns the bundle path into an anchored regular
 * expression for paths inside the bundle's Contents directory.
 */
#pragma once
// TEMPORARY stand-in until core/RoutedApplication.hpp lands on main; this
// file is deleted then and must never be merged.
#include <array>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "core/JsonReader.hpp"
#include "core/SystemRoutingError.hpp"

namespace talvo {

struct RoutedApplication {
    std::string bundleIdentifier;
    std::string bundlePath;

    static constexpr std::array<std::string_view, 4> alwaysLocal = {
        "com.microsoft.edgemac", "com.tencent.xinwechat", "com.tencent.wechat", "com.talvo.ip.prototype"};

    // Needs an object with both keys as strings; other keys are ignored, and any failure throws
    // JsonReadError.
    static RoutedApplication fromJson(const nlohmann::json& value) {
        if (!value.is_object() || !value.contains("bundleIdentifier") || !value.contains("bundlePath") ||
            !value["bundleIdentifier"].is_string() || !value["bundlePath"].is_string()) {
            throw JsonReadError("routed application");
        }
        return {value["bundleIdentifier"].get<std::string>(), value["bundlePath"].get<std::string>()};
    }
    nlohmann::json toJson() const { return {{"bundleIdentifier", bundleIdentifier}, {"bundlePath", bundlePath}}; }

    void validate() const {
        // Needs a letter or digit followed by at least one more character, so a one-character
        // identifier such as "a" fails.
        static const std::regex identifier("^[A-Za-z0-9][A-Za-z0-9.-]+$");
        if (bundleIdentifier.empty() || bundleIdentifier.size() > 255 ||
            !std::regex_match(bundleIdentifier, identifier)) {
            throw SystemRoutingException(SystemRoutingError::application);
        }
        validateBundlePath(bundlePath);
    }
    static void validateBundlePath(std::string_view path) {
        // "/Users/x/Applications/Tools/Y.app" passes. "/opt/Y.app" fails the prefix.
        // "/Applications/a/../Y.app" matches the pattern but fails the "/../" test.
        static const std::regex rule("^(/Applications/|/Users/[^/]+/Applications/)([^/]+/)*[^/]*\\.app$");
        if (path.size() > 1024 || !std::regex_match(std::string(path), rule) ||
            path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos) {
            throw SystemRoutingException(SystemRoutingError::application);
        }
    }
    // Escapes each listed metacharacter, so "/Applications/A.app" gives
    // "^/Applications/A\.app/Contents/", which matches only paths below that bundle's Contents
    // directory.
    static std::string processPathExpression(std::string_view path) {
        std::string out = "^";
        for (const char c : path) {
            if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) {
                out += '\\';
            }
            out += c;
        }
        return out + "/Contents/";
    }
    std::string processPathExpression() const { return processPathExpression(bundlePath); }
    bool operator==(const RoutedApplication&) const = default;
};

}  // namespace talvo
