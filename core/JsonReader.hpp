#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo {

// A JSON number as the document wrote it. The literal is kept because a
// number can stand where text belongs (a password of 25 digits) and must then
// read back digit for digit, which no binary number type guarantees.
struct JsonNumber {
    std::string literal;
    // The nearest double to the literal.
    double value = 0;

    // No fraction and no exponent: "-0" and a 25-digit number are integers.
    bool isIntegerLiteral() const noexcept;

    // An integer literal's own digits; any other number as %.16g in the C
    // locale ("443.0" gives "443", "0.1" gives "0.1").
    std::string text() const;

    friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

// One value of a JSON document as read. Objects keep their members in byte
// order of the keys.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    enum class Type { null, boolean, number, string, array, object };

    JsonValue() noexcept = default;
    explicit JsonValue(std::nullptr_t) noexcept {}
    explicit JsonValue(bool value) : value_(value) {}
    explicit JsonValue(JsonNumber value) : value_(std::move(value)) {}
    explicit JsonValue(std::string value) : value_(std::move(value)) {}
    explicit JsonValue(const char* value) : value_(std::string(value)) {}
    explicit JsonValue(Array value) : value_(std::move(value)) {}
    explicit JsonValue(Object value) : value_(std::move(value)) {}

    Type type() const noexcept { return Type(value_.index()); }
    bool isNull() const noexcept { return type() == Type::null; }
    bool isBoolean() const noexcept { return type() == Type::boolean; }
    bool isNumber() const noexcept { return type() == Type::number; }
    bool isString() const noexcept { return type() == Type::string; }
    bool isArray() const noexcept { return type() == Type::array; }
    bool isObject() const noexcept { return type() == Type::object; }

    // Each throws std::bad_variant_access when the value is of another type.
    bool boolean() const { return std::get<bool>(value_); }
    const JsonNumber& number() const { return std::get<JsonNumber>(value_); }
    const std::string& string() const { return std::get<std::string>(value_); }
    const Array& array() const { return std::get<Array>(value_); }
    const Object& object() const { return std::get<Object>(value_); }

    // The member under `key` of an object; none for an absent key or a value
    // that is not an object.
    const JsonValue* find(std::string_view key) const noexcept;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    // Alternatives in the order of Type.
    std::variant<std::nullptr_t, bool, JsonNumber, std::string, Array, Object> value_;
};

enum class JsonKeys {
    // Keys as written. A key repeated in one object keeps its last value.
    exact,
    // Keys lower-cased with full Unicode case mapping, then composed (NFC), for
    // formats whose keys match in any letter case. A key repeated with the
    // same spelling keeps its last value; two spellings that fold to one key
    // make the text unreadable, because nothing says which one was meant.
    caseInsensitive,
};

// The text is not JSON as RFC 8259 defines it, or breaks a rule of the read.
// The message is for developers and quotes nothing of the text, which may
// hold a secret; callers translate it to their own error.
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one UTF-8 JSON text strictly: no comments, no trailing commas, no
// content after the value, strings of valid UTF-8 without unpaired
// surrogates, and at most 512 levels of nesting. A leading byte-order mark is
// ignored, as RFC 8259 permits. Throws JsonReadError.
JsonValue readJson(std::string_view text, JsonKeys keys = JsonKeys::exact);

// readJson for formats whose top level must be an object.
JsonValue::Object readJsonObject(std::string_view text, JsonKeys keys = JsonKeys::exact);

}  // namespace talvo
