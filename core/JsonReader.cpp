#include "core/JsonReader.hpp"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/Text.hpp"
#include "core/Unicode.hpp"

namespace talvo {
namespace {

constexpr std::size_t maximumDepth = 512;

// The number tokens of a JSON text in document order. The parser hands over
// integers only as binary values, which lose the digits of long ones and the
// sign of "-0"; a number token can only start outside a string with "-" or
// a digit, so a plain scan finds each one's text. It is used only for a text
// the parser accepts, where the n-th token is the n-th number reported.
std::vector<std::string_view> numberTokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            ++i;
        } else if (c == '-' || isAsciiDigit(c)) {
            const std::size_t start = i;
            while (i < text.size() && (isAsciiDigit(text[i]) || text[i] == '-' || text[i] == '+' || text[i] == '.' ||
                                       text[i] == 'e' || text[i] == 'E')) {
                ++i;
            }
            tokens.push_back(text.substr(start, i - start));
        } else {
            ++i;
        }
    }
    return tokens;
}

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(std::string_view text, JsonKeys keys) : keys_(keys), numbers_(numberTokens(text)) {}

    bool null() override { return add(JsonValue(nullptr)); }
    bool boolean(bool value) override { return add(JsonValue(value)); }
    bool number_integer(number_integer_t value) override { return number(double(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(double(value)); }
    // The parser's own token text carries the locale's decimal point; the
    // scanned token is the document's.
    bool number_float(number_float_t value, const string_t&) override { return number(value); }
    bool string(string_t& value) override { return add(JsonValue(std::move(value))); }
    bool binary(binary_t&) override { return fail("binary value in a JSON text"); }

    bool start_object(std::size_t) override {
        if (!enter()) {
            return false;
        }
        frames_.back().object.emplace();
        return true;
    }

    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        if (keys_ == JsonKeys::exact) {
            frame.key = std::move(key);
            return true;
        }
        std::string folded = nfc(lowercased(key));
        const auto [spelling, inserted] = frame.spellings.try_emplace(folded, key);
        if (!inserted && spelling->second != key) {
            return fail("two keys of one object differ only in letter case");
        }
        frame.key = std::move(folded);
        return true;
    }

    bool end_object() override {
        JsonValue value(std::move(*frames_.back().object));
        frames_.pop_back();
        return add(std::move(value));
    }

    bool start_array(std::size_t) override { return enter(); }

    bool end_array() override {
        JsonValue value(std::move(frames_.back().array));
        frames_.pop_back();
        return add(std::move(value));
    }

    // The parser's own message quotes the text it stopped in, which may be
    // a password; only the position is kept.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        return fail("not JSON at byte " + std::to_string(position));
    }

    JsonValue take() {
        if (!error_.empty() || !root_) {
            throw JsonReadError("unreadable JSON text: " + (error_.empty() ? std::string("no value") : error_));
        }
        return std::move(*root_);
    }

private:
    // A container being read: an object when `object` is set, else an array.
    struct Frame {
        std::optional<JsonValue::Object> object;
        JsonValue::Array array;
        std::string key;
        // Folded key to the spelling that first gave it.
        std::map<std::string, std::string, std::less<>> spellings;
    };

    bool number(double value) {
        if (next_ == numbers_.size()) {
            return fail("number token not found");
        }
        return add(JsonValue(JsonNumber{std::string(numbers_[next_++]), value}));
    }

    bool enter() {
        if (frames_.size() == maximumDepth) {
            return fail("nesting deeper than " + std::to_string(maximumDepth) + " levels");
        }
        frames_.emplace_back();
        return true;
    }

    bool add(JsonValue value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else if (Frame& frame = frames_.back(); frame.object) {
            (*frame.object)[frame.key] = std::move(value);
        } else {
            frame.array.push_back(std::move(value));
        }
        return true;
    }

    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    const JsonKeys keys_;
    const std::vector<std::string_view> numbers_;
    std::size_t next_ = 0;
    std::vector<Frame> frames_;
    std::optional<JsonValue> root_;
    std::string error_;
};

}  // namespace

bool JsonNumber::isIntegerLiteral() const noexcept {
    return literal.find_first_of(".eE") == std::string::npos;
}

std::string JsonNumber::text() const {
    if (isIntegerLiteral()) {
        return literal;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    return std::string(buffer, result.ptr);
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    const Object* members = std::get_if<Object>(&value_);
    if (!members) {
        return nullptr;
    }
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

JsonValue readJson(std::string_view text, JsonKeys keys) {
    // The parser takes a NUL byte for the end of the input and would accept
    // whatever follows it; JSON allows the byte nowhere.
    if (text.find('\0') != std::string_view::npos) {
        throw JsonReadError("unreadable JSON text: NUL byte");
    }
    TreeBuilder builder(text, keys);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    return builder.take();
}

JsonValue::Object readJsonObject(std::string_view text, JsonKeys keys) {
    JsonValue value = readJson(text, keys);
    if (!value.isObject()) {
        throw JsonReadError("JSON text is not an object");
    }
    return value.object();
}

}  // namespace talvo
