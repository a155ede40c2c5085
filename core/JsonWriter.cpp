/*
 * Serializes an nlohmann::json tree into one string by walking it recursively with a single Writer
 * that appends to one buffer. writeJson creates the Writer, hands it the root at depth 0 and takes
 * the buffer. value dispatches on the node type, and array and object call back into value for
 * each child at depth plus one. Depth only sets pretty indentation, two spaces per level. Any
 * throw abandons the partial buffer, so a caller never receives half-written text.
 */
#include "core/JsonWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/Text.hpp"

namespace talvo {
namespace {

class Writer {
public:
    // Only pretty adds line feeds, indentation and the spaces around each colon.
    explicit Writer(JsonStyle style) : pretty_(style == JsonStyle::pretty) {}

    void value(const nlohmann::json& v, int depth) {
        switch (v.type()) {
            case nlohmann::json::value_t::null: out_ += "null"; break;
            case nlohmann::json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            // Integers print from their 64-bit value, digit for digit; only number_float takes the
            // 16-significant-digit path.
            case nlohmann::json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); break;
            case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); break;
            case nlohmann::json::value_t::number_float: number(v.get<double>()); break;
            case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); break;
            case nlohmann::json::value_t::array: array(v, depth); break;
            case nlohmann::json::value_t::object: object(v, depth); break;
            // Reached for the binary and discarded node types, which JSON text cannot hold.
            default: throw std::invalid_argument("value cannot be written as JSON");
        }
    }

    std::string take() { return std::move(out_); }

private:
    void number(double d) {
        if (!std::isfinite(d)) {
            throw std::invalid_argument("non-finite number cannot be written as JSON");
        }
        char buffer[32];
        // %.16g-style output in the C locale whatever the process locale: 0.1 gives "0.1", 1e20
        // gives "1e+20" and 443.0 gives "443"; 32 bytes hold any such result.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 16);
        out_.append(buffer, result.ptr);
    }

    void string(const std::string& s) {
        if (!isValidUtf8(s)) {
            throw std::invalid_argument("string is not valid UTF-8");
        }
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        for (const char c : s) {
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += "\\/"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        out_ += "\\u00";
                        out_ += hex[(c >> 4) & 0xF];
                        out_ += hex[c & 0xF];
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
    }

    void array(const nlohmann::json& v, int depth) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : v) {
            separator(first, depth + 1);
            value(element, depth + 1);
        }
        close(']', depth);
    }

    void object(const nlohmann::json& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        // Keys are held as pointers into v, which stays unchanged for the call, and each value is
        // looked up again by key in sorted order.
        std::vector<const std::string*> keys;
        keys.reserve(v.size());
        for (const auto& item : v.items()) {
            keys.push_back(&item.key());
        }
        // std::string compares char by char as unsigned: byte order.
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        out_ += '{';
        bool first = true;
        for (const std::string* key : keys) {
            separator(first, depth + 1);
            string(*key);
            out_ += pretty_ ? " : " : ":";
            value(v.at(*key), depth + 1);
        }
        close('}', depth);
    }

    // Puts a comma before every element but the first and, in pretty style, starts each element on
    // its own line at its depth; close puts the bracket at the container's own depth, so {"a":[1]}
    // becomes the lines {, two spaces and "a" : [, four spaces and 1, two spaces and ], then }.
    void separator(bool& first, int depth) {
        if (!first) {
            out_ += ',';
        }
        first = false;
        if (pretty_) {
            out_ += '\n';
            out_.append(std::size_t(depth) * 2, ' ');
        }
    }

    void close(char bracket, int depth) {
        if (pretty_) {
            out_ += '\n';
            out_.append(std::size_t(depth) * 2, ' ');
        }
        out_ += bracket;
    }

    const bool pretty_;
    std::string out_;
};

}  // namespace

std::string writeJson(const nlohmann::json& value, JsonStyle style) {
    Writer writer(style);
    writer.value(value, 0);
    return writer.take();
}

}  // namespace talvo
