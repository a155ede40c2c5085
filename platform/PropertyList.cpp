/*
 * Reads and writes property lists through libplist and holds their values in a variant that
 * compares numbers across kinds. Before libplist sees any input, a shape check runs on it: a tag
 * scanner for XML and a graph walk without recursion for the binary form. Together they bound
 * nesting, bound how far shared objects can expand, and refuse text that libplist would quietly
 * turn into another value. Parsing runs under a pinned "C" locale, and fromNode then copies the
 * libplist tree into PropertyList values. Writing runs the other way: newNode builds a libplist
 * tree, and serialize emits it as XML or binary.
 */
#include "platform/PropertyList.hpp"

#include <fcntl.h>
#include <locale.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/DescriptorIo.hpp"
#include "core/Text.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {
namespace {

// The platform's sentence for data that is no property list.
constexpr const char* unreadableSentence = "未能读取数据，因为它的格式不正确。";

// The reader recurses once per nesting level, so nesting is bounded before it
// sees the data: a few kilobytes of crafted input must not exhaust the stack.
constexpr std::size_t maximumDepth = 512;
// Values a binary property list may expand to once shared objects are copied:
// at most a few thousand per kilobyte of input, far beyond any list this
// system reads, so no input costs more than milliseconds and megabytes per
// kilobyte, and never more than the absolute cap.
constexpr std::uint64_t maximumValues = std::uint64_t(1) << 22;
// A 1000-byte binary list may expand to at most 1024 + 4 × 1000 = 5024 values. The absolute cap of
// 2^22 is reached only from about one megabyte of input.
constexpr std::uint64_t valuesPerByte = 4;
constexpr std::uint64_t smallInputValues = 1024;

// Lets Node own a libplist tree, so the tree is released on every path out of a function, a throw
// included.
struct NodeDeleter {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// What libplist hands over to be released with free().
struct MallocDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// libplist reads and writes reals with the C library's locale-dependent
// functions; the thread's locale is pinned to "C" around every call so a
// decimal-comma process locale can never change a number.
class CNumericLocale {
public:
    // Switches only the calling thread's locale and keeps the one it replaced; the destructor puts
    // that one back, so nesting two of these restores each in turn.
    CNumericLocale() : previous_(::uselocale(cLocale())) {}
    ~CNumericLocale() { ::uselocale(previous_); }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    static locale_t cLocale() {
        // Created on first use and kept for the life of the process; the static's initialisation
        // is thread-safe by the language's rules.
        static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        return locale;
    }
    locale_t previous_;
};

// Every refusal of input uses this one sentence, so a caller cannot tell which check failed.
[[noreturn]] void throwUnreadable() {
    throw PropertyListError(unreadableSentence);
}

// --- Nesting bounds ----------------------------------------------------------

bool isXmlSpace(char c) {
    // Only the four XML whitespace characters count; other control characters and non-ASCII spaces
    // are text.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimXmlSpace(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isXmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool allOf(std::string_view text, std::string_view allowed) {
    // True for empty text as well, so callers must check emptiness themselves where it matters.
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// The text of a scalar element in the form the platform's reader accepts.
// libplist reads "12x" as 12, an empty integer as 0 and a malformed date as
// the epoch; such values must be refused, not turned into other values.
bool scalarTextValid(std::string_view element, std::string_view text) {
    constexpr std::string_view digits = "0123456789";
    // Booleans carry their value in the element name; any text other than whitespace inside them
    // is refused.
    if (element == "true" || element == "false") {
        return trimXmlSpace(text).empty();
    }
    if (element == "integer") {
        // Digits beyond 64 bits would be saturated, not refused, by libplist.
        std::string_view value = trimXmlSpace(text);
        // The sign is noted before it is stripped, because the bounds below differ for negative
        // values.
        const bool negative = value.starts_with('-');
        if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
            value.remove_prefix(1);
        }
        const bool hexadecimal = value.starts_with("0x") || value.starts_with("0X");
        if (hexadecimal) {
            value.remove_prefix(2);
        }
        if (value.empty() || !allOf(value, hexadecimal ? "0123456789abcdefABCDEF" : digits)) {
            return false;
        }
        // Leading zeros are dropped but one digit is kept, so "0007" is compared as "7" and "000"
        // as "0".
        while (value.size() > 1 && value.front() == '0') {
            value.remove_prefix(1);
        }
        if (hexadecimal) {
            // Sixteen hex digits fill 64 bits. A negative value has room for 15 digits, or for
            // exactly 0x8000000000000000: "-0x8000000000000000" passes and "-0x8000000000000001"
            // is refused.
            return value.size() <= (negative ? 15u : 16u) || (negative && value == "8000000000000000");
        }
        const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
        // Equal-length digit strings compare lexicographically in numeric order.
        // "18446744073709551616" has 20 digits like the largest but sorts above it, so it is
        // refused.
        return value.size() < largest.size() || (value.size() == largest.size() && value <= largest);
    }
    if (element == "real") {
        std::string_view value = trimXmlSpace(text);
        if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
            value.remove_prefix(1);
        }
        const std::string lower = asciiLowercase(value);
        // NaN and the infinities pass in any letter case, with or without a sign; "-Infinity" is
        // accepted.
        if (lower == "nan" || lower == "inf" || lower == "infinity") {
            return true;
        }
        const std::size_t exponent = lower.find('e');
        const std::string_view mantissa = std::string_view(lower).substr(0, exponent);
        const std::size_t point = mantissa.find('.');
        const std::string_view whole = mantissa.substr(0, point);
        const std::string_view fraction =
            point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
        // At least one side of the point needs digits: "5.", ".5" and "5" pass, while "." and
        // "1.2.3" fail because the second point is not a digit.
        if ((whole.empty() && fraction.empty()) || !allOf(whole, digits) || !allOf(fraction, digits)) {
            return false;
        }
        if (exponent == std::string::npos) {
            return true;
        }
        std::string_view power = std::string_view(lower).substr(exponent + 1);
        if (!power.empty() && (power.front() == '-' || power.front() == '+')) {
            power.remove_prefix(1);
        }
        // An exponent needs at least one digit after an optional sign: "1e-3" passes, "1e" and
        // "1e+" fail.
        return !power.empty() && allOf(power, digits);
    }
    if (element == "date") {
        // YYYY-MM-DDTHH:MM:SSZ, the form the platform writes.
        const std::string_view value = trimXmlSpace(text);
        // "2001-01-01T00:00:00Z" passes. Fractional seconds, zone offsets and dates without a time
        // all differ in length or shape and are refused.
        constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
        if (value.size() != shape.size()) {
            return false;
        }
        for (std::size_t index = 0; index < shape.size(); ++index) {
            const bool digit = value[index] >= '0' && value[index] <= '9';
            if (shape[index] == 'd' ? !digit : value[index] != shape[index]) {
                return false;
            }
        }
        return true;
    }
    if (element == "data") {
        std::string compact;
        // Whitespace is dropped first, so base64 broken across lines is judged as one run.
        for (char c : text) {
            if (!isXmlSpace(c)) {
                compact += c;
            }
        }
        const std::size_t padding = compact.find('=');
        // After whitespace is removed, the length must be a multiple of four, and at most two "="
        // may end the text. "QQ==" passes, while "Q===" and "QQ=Q" fail.
        return compact.size() % 4 == 0 &&
               allOf(compact.substr(0, padding), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") &&
               (padding == std::string::npos || (compact.size() - padding <= 2 && allOf(compact.substr(padding), "=")));
    }
    return true;  // string and key: any text, entities checked by the reader
}

// Checks the shape of an XML property list before libplist reads it: element
// nesting within the limit (libplist recurses once per level), dictionaries
// of key and value pairs, one value under "plist", no stray text, and scalar
// texts in their accepted form. Comments, processing instructions, CDATA and
// quoted attribute values are skipped so nothing hides an element; an
// unterminated construct is no property list.
bool xmlWellFormed(std::string_view text, std::size_t limit) {
    // One entry per unclosed element. For a scalar, its text gathers plain text and CDATA across
    // however many pieces comments split it into.
    struct Element {
        std::string name;
        bool expectingKey = true;  // dictionaries alternate key and value
        std::size_t values = 0;    // "plist" holds exactly one
        std::string text;
    };
    auto isScalar = [](std::string_view name) {
        return name == "string" || name == "key" || name == "integer" || name == "real" || name == "date" ||
               name == "data" || name == "true" || name == "false";
    };
    // open is the stack of unclosed elements, innermost last; roots counts top-level elements, of
    // which exactly one is allowed.
    std::vector<Element> open;
    std::size_t roots = 0;
    std::size_t position = 0;
    // Moves position just past the terminator. False means the construct never ends, which refuses
    // the whole input.
    auto skipPast = [&](std::string_view terminator) {
        const std::size_t end = text.find(terminator, position);
        if (end == std::string_view::npos) {
            return false;
        }
        position = end + terminator.size();
        return true;
    };
    // Text between tags belongs to the innermost scalar; anywhere else only whitespace may stand
    // between elements.
    auto addText = [&](std::string_view piece) {
        if (!open.empty() && isScalar(open.back().name)) {
            open.back().text += piece;
            return true;
        }
        return trimXmlSpace(piece).empty();
    };
    // A child element begins under the innermost open element.
    auto admit = [&](const std::string& name) {
        if (open.empty()) {
            // At top level only the first element is admitted; a second root makes roots 2 and is
            // refused.
            return ++roots == 1;
        }
        Element& parent = open.back();
        if (isScalar(parent.name)) {
            return false;
        }
        // In a dictionary a key must come when one is expected and a value otherwise. For example,
        // dict > key, string, key, integer alternates, while dict > key, key is refused.
        if (parent.name == "dict") {
            const bool isKey = name == "key";
            if (isKey != parent.expectingKey) {
                return false;
            }
            parent.expectingKey = !parent.expectingKey;
            return true;
        }
        // A key outside a dictionary is refused, whatever its parent.
        if (name == "key") {
            return false;
        }
        // Under "plist", the second child makes values 2 and is refused; arrays take any number of
        // non-key children.
        return parent.name != "plist" || ++parent.values == 1;
    };
    // Runs when an element ends. A dictionary must end after a value, not after a dangling key;
    // "plist" must hold exactly one value; scalars must pass scalarTextValid.
    auto close = [&](const Element& element) {
        if (element.name == "dict") {
            return element.expectingKey;
        }
        if (element.name == "plist") {
            return element.values == 1;
        }
        return scalarTextValid(element.name, element.text);
    };
    for (;;) {
        const std::size_t tag = text.find('<', position);
        // Takes the text from position up to the next "<", or all remaining text when no tag
        // follows, so trailing text is judged too.
        if (!addText(text.substr(position, tag == std::string_view::npos ? std::string_view::npos : tag - position))) {
            return false;
        }
        if (tag == std::string_view::npos) {
            break;
        }
        position = tag;
        const std::string_view rest = text.substr(position);
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) {
                return false;
            }
        } else if (rest.starts_with("<![CDATA[")) {
            // Nine is the length of "<![CDATA[", so begin is the first character of the CDATA
            // content.
            const std::size_t begin = position + 9;
            if (!skipPast("]]>")) {
                return false;
            }
            if (open.empty() || !isScalar(open.back().name)) {
                return false;
            }
            // After skipPast, position is just past "]]>", so position - 3 - begin is the length
            // of the content alone. For "<![CDATA[ab]]>" at offset 0, begin is 9 and position is
            // 14, giving 2.
            open.back().text += text.substr(begin, position - 3 - begin);
        } else if (rest.starts_with("<?")) {
            if (!skipPast("?>")) {
                return false;
            }
        } else if (rest.starts_with("<!")) {
            // A document type declaration may carry an internal subset.
            const std::size_t end = rest.find('>');
            // A "[" before the first ">" opens an internal subset, which may contain ">" of its
            // own, so the skip runs to "]>" instead.
            const std::size_t subset = rest.find('[');
            if (subset != std::string_view::npos && subset < end) {
                if (!skipPast("]>")) {
                    return false;
                }
            } else if (!skipPast(">")) {
                return false;
            }
        } else {
            std::size_t cursor = position + 1;
            char quote = 0;
            // A ">" inside a quoted attribute value does not end the tag, so an element cannot be
            // hidden inside an attribute.
            while (cursor < text.size() && (quote != 0 || text[cursor] != '>')) {
                if (quote != 0) {
                    if (text[cursor] == quote) {
                        quote = 0;
                    }
                } else if (text[cursor] == '"' || text[cursor] == '\'') {
                    quote = text[cursor];
                }
                ++cursor;
            }
            if (cursor == text.size()) {
                return false;
            }
            const bool closing = rest.starts_with("</");
            // A tag is self-closing when "/" stands just before its ">", as in "<true/>" or "<dict
            // />".
            const bool selfClosing = !closing && text[cursor - 1] == '/';
            const std::size_t nameStart = position + (closing ? 2 : 1);
            std::size_t nameEnd = nameStart;
            // The name ends at whitespace or "/", so "<dict/>" and "<dict attr='x'>" both yield
            // "dict".
            while (nameEnd < cursor && !isXmlSpace(text[nameEnd]) && text[nameEnd] != '/') {
                ++nameEnd;
            }
            const std::string name(text.substr(nameStart, nameEnd - nameStart));
            position = cursor + 1;
            if (closing) {
                // A closing tag must match the innermost open element and satisfy close;
                // "<array></dict>" is refused.
                if (open.empty() || open.back().name != name || !close(open.back())) {
                    return false;
                }
                open.pop_back();
            } else {
                if (!admit(name)) {
                    return false;
                }
                // A self-closing element is checked as an empty element at once. So "<dict/>"
                // passes, "<plist/>" fails because it holds no value, and "<integer/>" fails
                // because its text is empty.
                Element element{name, true, 0, {}};
                if (selfClosing) {
                    if (!close(element)) {
                        return false;
                    }
                } else {
                    open.push_back(std::move(element));
                    // At most limit elements are open at once, which bounds libplist's recursion
                    // on the same input.
                    if (open.size() > limit) {
                        return false;
                    }
                }
            }
        }
    }
    // Input ending with an element still open, or with no root element at all, is refused.
    return open.empty() && roots == 1;
}

// Reads width bytes as one big-endian number; bytes 01 00 with width 2 give 256. Callers must keep
// offset + width within the data.
std::uint64_t bigEndian(BytesView bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < width; ++index) {
        value = (value << 8) | bytes[offset + index];
    }
    return value;
}

// Walks the object graph of a binary property list without recursion and
// refuses one whose containers nest deeper than the limit, expand to too
// many values, refer to themselves, or point outside the data.
bool binaryNestingWithin(BytesView data, std::size_t limit) {
    constexpr std::size_t headerSize = 8;
    constexpr std::size_t trailerSize = 32;
    // Eight bytes of "bplist00" and a 32-byte trailer are the least a binary list can have.
    if (data.size() < headerSize + trailerSize) {
        return false;
    }
    const std::size_t trailer = data.size() - trailerSize;
    // Trailer layout: byte 6 is the offset width, byte 7 the reference width, then three 8-byte
    // big-endian fields holding the object count, the top object and the start of the offset
    // table.
    const std::size_t offsetSize = data[trailer + 6];
    const std::size_t referenceSize = data[trailer + 7];
    const std::uint64_t objectCount = bigEndian(data, trailer + 8, 8);
    const std::uint64_t top = bigEndian(data, trailer + 16, 8);
    const std::uint64_t tableOffset = bigEndian(data, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8) {
        return false;
    }
    if (objectCount == 0 || top >= objectCount || tableOffset < headerSize || tableOffset > trailer) {
        return false;
    }
    // The offset table must fit between its start and the trailer. With 10 bytes there and 2-byte
    // offsets, at most 5 objects are allowed, so offsetOf never reads past the table for an object
    // below objectCount.
    if (objectCount > (trailer - tableOffset) / offsetSize) {
        return false;
    }
    // Small inputs get a fixed allowance on top of four values per byte, and the result never
    // exceeds maximumValues.
    const std::uint64_t valueLimit = std::min(maximumValues, smallInputValues + valuesPerByte * data.size());

    auto offsetOf = [&](std::uint64_t object) -> std::optional<std::size_t> {
        const std::uint64_t offset = bigEndian(data, std::size_t(tableOffset + object * offsetSize), offsetSize);
        // An object must start after the header and before the offset table, so every marker read
        // through offsetOf lies within the data.
        if (offset < headerSize || offset >= tableOffset) {
            return std::nullopt;
        }
        return std::size_t(offset);
    };
    // The references held by a container, or none for a scalar.
    struct References {
        std::size_t start = 0;
        std::size_t count = 0;
    };
    // The element count an object's marker announces (in the marker's low
    // half, or in an integer after it) and where its contents begin.
    struct Counted {
        std::uint64_t count = 0;
        std::size_t start = 0;
    };
    auto countOf = [&](std::size_t offset) -> std::optional<Counted> {
        // A low nibble of 0xF means the count follows as an integer object (marker 0x1n) of 2^n
        // bytes. For example, 0xAF 0x11 0x01 0x00 is an array of 256 with contents four bytes
        // after the marker.
        std::uint64_t count = data[offset] & 0x0F;
        std::size_t start = offset + 1;
        if (count == 0x0F) {
            if (start >= tableOffset || (data[start] >> 4) != 0x1) {
                return std::nullopt;
            }
            const std::size_t width = std::size_t(1) << (data[start] & 0x0F);
            // Widths above 8 bytes (n above 3) are refused, as is an integer that runs into the
            // offset table.
            if (width > 8 || start + 1 + width > tableOffset) {
                return std::nullopt;
            }
            count = bigEndian(data, start + 1, width);
            start += 1 + width;
        }
        return Counted{count, start};
    };
    // libplist asserts, aborting the process, on a dictionary key whose
    // UTF-16 text holds U+0000, and cuts a one-byte key at its NUL; neither
    // can name a key the writer accepts.
    // Answers per object, as many dictionaries may share one key.
    enum class KeyCheck : std::uint8_t { unchecked, usable, refused };
    // Each key object is checked at most once, however many dictionaries refer to it.
    std::vector<KeyCheck> keyChecks(std::size_t(objectCount), KeyCheck::unchecked);
    auto checkKey = [&](std::uint64_t object) {
        const auto offset = offsetOf(object);
        if (!offset) {
            return false;
        }
        const int kind = data[*offset] >> 4;
        // Only ASCII (0x5) and UTF-16 (0x6) strings are scanned for NUL; a key of any other kind
        // passes this check.
        if (kind != 0x5 && kind != 0x6) {
            return true;
        }
        const auto text = countOf(*offset);
        const std::size_t unit = kind == 0x6 ? 2 : 1;
        // The text must end before the offset table: count units of one or two bytes each must fit
        // in what remains.
        if (!text || text->count > (tableOffset - text->start) / unit) {
            return false;
        }
        for (std::size_t index = 0; index < text->count; ++index) {
            // With unit 2, each UTF-16 code unit is read big-endian, so only a zero unit, not a
            // zero byte within one, refuses the key.
            if (bigEndian(data, text->start + index * unit, unit) == 0) {
                return false;
            }
        }
        return true;
    };
    auto keyWithoutNul = [&](std::uint64_t object) {
        // A key reference beyond the object count is refused before it can index keyChecks.
        if (object >= objectCount) {
            return false;
        }
        if (keyChecks[object] == KeyCheck::unchecked) {
            keyChecks[object] = checkKey(object) ? KeyCheck::usable : KeyCheck::refused;
        }
        return keyChecks[object] == KeyCheck::usable;
    };
    auto referencesOf = [&](std::uint64_t object) -> std::optional<References> {
        const auto offset = offsetOf(object);
        if (!offset) {
            return std::nullopt;
        }
        const int kind = data[*offset] >> 4;
        // Only arrays (0xA), sets (0xC) and dictionaries (0xD) hold references; every other object
        // is a leaf with none.
        if (kind != 0xA && kind != 0xC && kind != 0xD) {
            return References{};
        }
        const auto counted = countOf(*offset);
        if (!counted) {
            return std::nullopt;
        }
        std::uint64_t count = counted->count;
        const std::size_t start = counted->start;
        if (kind == 0xD) {
            // A dictionary holds a key and a value reference per entry; the guard keeps the
            // doubling from wrapping.
            if (count > std::numeric_limits<std::uint64_t>::max() / 2) {
                return std::nullopt;
            }
            count *= 2;
        }
        // All references must fit before the offset table. Dividing instead of multiplying keeps a
        // huge announced count from overflowing.
        if (count > (tableOffset - start) / referenceSize) {
            return std::nullopt;
        }
        if (kind == 0xD) {
            // In a dictionary, the first half of the references are the keys and the second half
            // the values.
            for (std::uint64_t key = 0; key < count / 2; ++key) {
                if (!keyWithoutNul(bigEndian(data, start + key * referenceSize, referenceSize))) {
                    return std::nullopt;
                }
            }
        }
        return References{start, std::size_t(count)};
    };

    // Heights and expanded sizes are kept per object: the reader copies a
    // shared object at every reference, so a few hundred bytes of shared
    // references could otherwise expand into billions of values.
    enum class State : std::uint8_t { unseen, open, done };
    // An object is open while it is on the walk's stack, and done once its height and expanded
    // size are known.
    std::vector<State> states(std::size_t(objectCount), State::unseen);
    std::vector<std::uint32_t> heights(std::size_t(objectCount), 0);
    std::vector<std::uint64_t> sizes(std::size_t(objectCount), 0);
    struct Frame {
        std::uint64_t object;
        References references;
        std::size_t next = 0;
        // childHeight is the tallest child so far, and childSize the expanded size of all children
        // so far, counting a shared child once per reference.
        std::uint32_t childHeight = 0;
        std::uint64_t childSize = 0;
    };
    std::vector<Frame> stack;
    // Refuses a stack that is already limit frames deep before pushing, so containers nest at most
    // limit levels.
    auto enter = [&](std::uint64_t object) {
        const auto references = referencesOf(object);
        if (!references || stack.size() >= limit) {
            return false;
        }
        states[object] = State::open;
        stack.push_back({object, *references});
        return true;
    };
    if (!enter(top)) {
        return false;
    }
    while (!stack.empty()) {
        // enter may grow the stack and leave this reference dangling, which is why each path that
        // calls it continues the loop at once.
        Frame& frame = stack.back();
        if (frame.next < frame.references.count) {
            const std::uint64_t child =
                bigEndian(data, frame.references.start + frame.next * referenceSize, referenceSize);
            ++frame.next;
            // Meeting an object that is still open means it contains itself, directly or through
            // others, which the reader would follow forever.
            if (child >= objectCount || states[child] == State::open) {
                return false;
            }
            if (states[child] == State::unseen) {
                if (!enter(child)) {
                    return false;
                }
                continue;
            }
            // A child that is already done is not walked again; its stored height and size are
            // added for this reference.
            frame.childHeight = std::max(frame.childHeight, heights[child]);
            frame.childSize += sizes[child];
            if (frame.childSize > valueLimit) {
                return false;
            }
            continue;
        }
        const std::uint64_t object = frame.object;
        // A container's height is one more than its tallest child. Its size counts itself plus its
        // children's copies: an array of 1000 references to one array of 1000 strings has size
        // 1000 × 1001 + 1, far over the limit for a small input.
        heights[object] = frame.childHeight + 1;
        sizes[object] = frame.childSize + 1;
        if (heights[object] > limit || sizes[object] > valueLimit) {
            return false;
        }
        states[object] = State::done;
        stack.pop_back();
        if (!stack.empty()) {
            Frame& parent = stack.back();
            // The finished child's figures are folded into its parent as soon as it is popped, so
            // the parent never walks it again.
            parent.childHeight = std::max(parent.childHeight, heights[object]);
            parent.childSize += sizes[object];
            if (parent.childSize > valueLimit) {
                return false;
            }
        }
    }
    return true;
}

// --- libplist nodes ----------------------------------------------------------

PropertyList fromNode(plist_t node) {
    // Copies a libplist tree into PropertyList values by recursion. Its depth is bounded because
    // parse, the only caller shown, checks nesting first. Kinds this system does not store throw
    // the unreadable error.
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PropertyList(value != 0);
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Values up to 2^63 - 1 are stored as signed; only larger bit patterns need the sign
            // test below.
            if (value <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                return PropertyList(std::int64_t(value));
            }
            // libplist keeps negative integers in the same unsigned field; only
            // its own text form tells them from large unsigned ones.
            const Node copy(plist_copy(node));
            char* xml = nullptr;
            std::uint32_t length = 0;
            plist_to_xml(copy.get(), &xml, &length);
            const std::string_view text = xml != nullptr ? std::string_view(xml, length) : std::string_view();
            // For example, -5 is held as 2^64 - 5. Its XML text shows "<integer>-5", so the bits
            // are reinterpreted as signed; otherwise the value stays a large unsigned one.
            const bool negative = text.find("<integer>-") != std::string_view::npos;
            plist_to_xml_free(xml);
            if (negative) {
                return PropertyList(static_cast<std::int64_t>(value));
            }
            return PropertyList(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PropertyList(value);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            // The length is passed along, so the copy is exactly the string's stored bytes and is
            // not cut at any earlier terminator.
            return PropertyList(std::string(text != nullptr ? text : "", std::size_t(length)));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            // A null pointer yields empty bytes instead of a range built from null.
            return PropertyList(bytes != nullptr ? Bytes(begin, begin + length) : Bytes());
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // libplist splits a date before 2001 into whole seconds towards
            // zero and the fraction's magnitude, so -1.5 comes back as -1 and
            // 500000: the fraction lies further from zero. Within the second
            // before 2001 the sign is already lost (0 and 750000 stand for
            // both -0.75 and 0.75); that second is read as after.
            const double fraction = double(microseconds) / 1e6;
            // For -1 and 500000 the result is -1 - 0.5 = -1.5. For 3 and 250000 it is 3.25.
            return PropertyList(PropertyList::Date{seconds < 0 ? double(seconds) - fraction : double(seconds) + fraction});
        }
        case PLIST_ARRAY: {
            PropertyList::Array array;
            const std::uint32_t size = plist_array_get_size(node);
            array.reserve(size);
            for (std::uint32_t index = 0; index < size; ++index) {
                array.push_back(fromNode(plist_array_get_item(node, index)));
            }
            return PropertyList(std::move(array));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary dictionary;
            plist_dict_iter rawIterator = nullptr;
            // The iterator is created before the loop and walked with plist_dict_next_item until
            // it yields no key.
            plist_dict_new_iter(node, &rawIterator);
            // Freed however reading a value ends, throwing included.
            const std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
            for (;;) {
                char* rawKey = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator.get(), &rawKey, &value);
                const std::unique_ptr<char, MallocDeleter> key(rawKey);
                // A null key marks the end of the dictionary.
                if (key == nullptr) {
                    break;
                }
                if (value == nullptr) {
                    throwUnreadable();
                }
                // A key that appears twice keeps the value it was read with last.
                dictionary.insert_or_assign(std::string(key.get()), fromNode(value));
            }
            return PropertyList(std::move(dictionary));
        }
        default:
            // Keyed-archive references and stray keys are nothing this system
            // stores in a property list.
            throwUnreadable();
    }
}

void requireWritableText(const std::string& text) {
    // Strings reach libplist through c_str(), so a NUL would cut the text short; invalid UTF-8 is
    // refused along with it.
    if (!isValidUtf8(text) || text.find('\0') != std::string::npos) {
        throw PropertyListError("属性列表中的文本无效，无法写入。");
    }
}

Node newNode(const PropertyList& value);

// Builds a libplist node for values above the signed range by parsing XML. For 2^63 the text is
// "<integer>9223372036854775808</integer>" inside a plist element.
Node newLargeUnsigned(std::uint64_t value) {
    // libplist's constructor marks every integer as signed; its reader keeps
    // the unsigned mark, so a value above the signed range is made by reading.
    const std::string xml = "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), std::uint32_t(xml.size()), &node);
    if (node == nullptr) {
        throw PropertyListError("属性列表中的整数无法写入。");
    }
    return Node(node);
}

Node newNode(const PropertyList& value) {
    switch (value.type()) {
        case PropertyList::Type::boolean:
            return Node(plist_new_bool(*value.boolean() ? 1 : 0));
        case PropertyList::Type::integer:
            if (const auto integer = value.integer()) {
                // A negative value is passed as its two's-complement bits.
                return Node(plist_new_uint(static_cast<std::uint64_t>(*integer)));
            }
            // Reached only for the unsigned alternative, so unsignedInteger() holds a value here.
            return newLargeUnsigned(*value.unsignedInteger());
        case PropertyList::Type::real:
            return Node(plist_new_real(*value.real()));
        case PropertyList::Type::string:
            requireWritableText(*value.string());
            return Node(plist_new_string(value.string()->c_str()));
        case PropertyList::Type::data: {
            const Bytes& bytes = *value.data();
            return Node(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        case PropertyList::Type::date: {
            const double since = value.date()->sinceReferenceDate;
            // Whole seconds are taken by floor, so the microseconds are never negative: -1.5
            // becomes -2 and 500000.
            const double seconds = std::floor(since);
            if (!(seconds >= double(std::numeric_limits<std::int32_t>::min()) &&
                  seconds <= double(std::numeric_limits<std::int32_t>::max()))) {
                // The negated range test also refuses NaN, since every comparison with NaN is
                // false.
                throw PropertyListError("属性列表中的日期超出可写入的范围。");
            }
            const auto microseconds =
                std::min<std::int32_t>(std::int32_t(std::lround((since - seconds) * 1e6)), 999999);
            return Node(plist_new_date(std::int32_t(seconds), microseconds));
        }
        case PropertyList::Type::array: {
            Node array(plist_new_array());
            for (const PropertyList& item : *value.array()) {
                // Each child is built as a Node and handed over with release, so the container
                // owns it once it is appended.
                plist_array_append_item(array.get(), newNode(item).release());
            }
            return array;
        }
        case PropertyList::Type::dictionary: {
            Node dictionary(plist_new_dict());
            for (const auto& [key, item] : *value.dictionary()) {
                // Keys go through the same text check as string values because they too reach
                // libplist through c_str().
                requireWritableText(key);
                plist_dict_set_item(dictionary.get(), key.c_str(), newNode(item).release());
            }
            return dictionary;
        }
    }
    // Reached only if type() returns a value not listed in the switch above.
    throw PropertyListError("属性列表无法写入。");
}

// --- Equality ----------------------------------------------------------------

bool integerEqualsReal(std::int64_t integer, double real) {
    constexpr double twoToThe63 = 9223372036854775808.0;
    // Only whole reals in the int64 range can match, so the conversion below cannot overflow. For
    // example, 3.0 equals 3, while 3.5, NaN and 2^63 match no integer.
    if (std::isnan(real) || real != std::trunc(real) || real < -twoToThe63 || real >= twoToThe63) {
        return false;
    }
    return std::int64_t(real) == integer;
}

bool unsignedEqualsReal(std::uint64_t integer, double real) {
    constexpr double twoToThe64 = 18446744073709551616.0;
    // Only whole reals from 0 up to below 2^64 can match an unsigned value; a negative real never
    // does.
    if (std::isnan(real) || real != std::trunc(real) || real < 0 || real >= twoToThe64) {
        return false;
    }
    return std::uint64_t(real) == integer;
}

}  // namespace

// A default PropertyList is an empty dictionary.
PropertyList::PropertyList() : value_(Dictionary{}) {}
PropertyList::PropertyList(bool value) : value_(value) {}
PropertyList::PropertyList(double value) : value_(value) {}
PropertyList::PropertyList(std::string value) : value_(std::move(value)) {}
PropertyList::PropertyList(std::string_view value) : value_(std::string(value)) {}
PropertyList::PropertyList(const char* value) : value_(std::string(value)) {}
PropertyList::PropertyList(Bytes value) : value_(std::move(value)) {}
PropertyList::PropertyList(Date value) : value_(value) {}
PropertyList::PropertyList(Array value) : value_(std::move(value)) {}
PropertyList::PropertyList(Dictionary value) : value_(std::move(value)) {}

PropertyList PropertyList::parse(BytesView data) {
    // libplist takes a 32-bit length, so larger input is refused before it could be truncated.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        throwUnreadable();
    }
    const auto* chars = reinterpret_cast<const char*>(data.data());
    const auto length = std::uint32_t(data.size());
    // The binary form is recognised by its eight-byte "bplist00" header; anything else is treated
    // as XML.
    const bool binary = data.size() >= 8 && std::memcmp(chars, "bplist00", 8) == 0;
    const bool bounded = binary ? binaryNestingWithin(data, maximumDepth)
                                : xmlWellFormed(std::string_view(chars, data.size()), maximumDepth);
    if (!bounded) {
        throwUnreadable();
    }
    plist_t root = nullptr;
    {
        // The locale is pinned only while libplist reads, and the block ends before any throw
        // below.
        const CNumericLocale locale;
        if (binary) {
            plist_from_bin(chars, length, &root);
        } else {
            plist_from_xml(chars, length, &root);
        }
    }
    if (root == nullptr) {
        throwUnreadable();
    }
    // The libplist tree is released once fromNode returns, or if it throws.
    const Node owner(root);
    return fromNode(root);
}

PropertyList PropertyList::readFile(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO put in a file's place fails instead of hanging.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A failed open reports its errno together with the path.
    if (!file) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    // Only regular files are read; directories, devices and FIFOs are refused as an invalid
    // argument.
    if (!S_ISREG(status.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), path.string());
    }
    const std::system_error tooLarge(std::make_error_code(std::errc::file_too_large), path.string());
    // A file already too large by its size is refused before any read.
    if (std::uint64_t(status.st_size) > largestFile) {
        throw tooLarge;
    }
    const Bytes contents = readAtMost(file.get(), largestFile, path.string());
    // The size read is checked again, since the file can change between fstat and the read.
    if (contents.size() > largestFile) {
        throw tooLarge;
    }
    return parse(contents);
}

Bytes PropertyList::serialize(PropertyListFormat format) const {
    // newNode may throw for text, dates or integers it cannot write, before any output exists.
    const Node root = newNode(*this);
    char* output = nullptr;
    std::uint32_t length = 0;
    {
        const CNumericLocale locale;
        if (format == PropertyListFormat::binary) {
            plist_to_bin(root.get(), &output, &length);
        } else {
            plist_to_xml(root.get(), &output, &length);
        }
    }
    // A null buffer means libplist produced nothing.
    if (output == nullptr) {
        throw PropertyListError("属性列表无法写入。");
    }
    const auto* begin = reinterpret_cast<const std::uint8_t*>(output);
    Bytes bytes(begin, begin + length);
    // Each buffer is released with the free function of the writer that produced it.
    if (format == PropertyListFormat::binary) {
        plist_to_bin_free(output);
    } else {
        plist_to_xml_free(output);
    }
    return bytes;
}

PropertyList::Type PropertyList::type() const noexcept {
    // The cases follow the order of the variant's alternatives: bool, signed, unsigned, real,
    // string, bytes, date, array and dictionary last. Both integer alternatives report
    // Type::integer.
    switch (value_.index()) {
        case 0:
            return Type::boolean;
        case 1:
        case 2:
            return Type::integer;
        case 3:
            return Type::real;
        case 4:
            return Type::string;
        case 5:
            return Type::data;
        case 6:
            return Type::date;
        case 7:
            return Type::array;
        default:
            return Type::dictionary;
    }
}

bool PropertyList::isNumber() const noexcept {
    return type() == Type::integer || type() == Type::real;
}

std::optional<bool> PropertyList::boolean() const noexcept {
    if (const auto* value = std::get_if<bool>(&value_)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::int64_t> PropertyList::integer() const noexcept {
    if (const auto* value = std::get_if<std::int64_t>(&value_)) {
        return *value;
    }
    return std::nullopt;
}

// A non-negative signed value is also returned, so callers need not know which alternative holds
// it; a negative one yields none.
std::optional<std::uint64_t> PropertyList::unsignedInteger() const noexcept {
    if (const auto* value = std::get_if<std::uint64_t>(&value_)) {
        return *value;
    }
    if (const auto* value = std::get_if<std::int64_t>(&value_); value != nullptr && *value >= 0) {
        return std::uint64_t(*value);
    }
    return std::nullopt;
}

std::optional<double> PropertyList::real() const noexcept {
    if (const auto* value = std::get_if<double>(&value_)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<double> PropertyList::number() const noexcept {
    // Large integers may round when turned into double: 2^64 - 1 becomes 2^64.
    if (const auto* value = std::get_if<std::int64_t>(&value_)) {
        return double(*value);
    }
    if (const auto* value = std::get_if<std::uint64_t>(&value_)) {
        return double(*value);
    }
    return real();
}

const std::string* PropertyList::string() const noexcept {
    return std::get_if<std::string>(&value_);
}

const Bytes* PropertyList::data() const noexcept {
    return std::get_if<Bytes>(&value_);
}

std::optional<PropertyList::Date> PropertyList::date() const noexcept {
    if (const auto* value = std::get_if<Date>(&value_)) {
        return *value;
    }
    return std::nullopt;
}

const PropertyList::Array* PropertyList::array() const noexcept {
    return std::get_if<Array>(&value_);
}

const PropertyList::Dictionary* PropertyList::dictionary() const noexcept {
    return std::get_if<Dictionary>(&value_);
}

PropertyList::Dictionary* PropertyList::dictionary() noexcept {
    return std::get_if<Dictionary>(&value_);
}

const PropertyList* PropertyList::find(std::string_view key) const noexcept {
    // Yields null both for a value that is not a dictionary and for a missing key.
    const Dictionary* entries = dictionary();
    if (entries == nullptr) {
        return nullptr;
    }
    const auto found = entries->find(key);
    return found == entries->end() ? nullptr : &found->second;
}

bool operator==(const PropertyList& left, const PropertyList& right) noexcept {
    // Booleans count as numbers here, so true equals the integer 1 and the real 1.0.
    const bool leftNumeric = left.type() == PropertyList::Type::boolean || left.isNumber();
    const bool rightNumeric = right.type() == PropertyList::Type::boolean || right.isNumber();
    if (leftNumeric && rightNumeric) {
        // A Boolean is the number 1 or 0; integers and reals compare by
        // their exact value, and a NaN equals a NaN so a stored value still
        // equals itself when read back.
        auto asSigned = [](const PropertyList& value) -> std::optional<std::int64_t> {
            // A Boolean stands in for a signed integer, 1 or 0.
            if (const auto flag = value.boolean()) {
                return *flag ? 1 : 0;
            }
            return value.integer();
        };
        const auto* leftUnsigned = std::get_if<std::uint64_t>(&left.value_);
        const auto* rightUnsigned = std::get_if<std::uint64_t>(&right.value_);
        const auto leftReal = left.real();
        const auto rightReal = right.real();
        // Two reals compare by value, except that NaN equals NaN, so 0.0 equals -0.0.
        if (leftReal && rightReal) {
            return *leftReal == *rightReal || (std::isnan(*leftReal) && std::isnan(*rightReal));
        }
        if (leftReal || rightReal) {
            const double real = leftReal ? *leftReal : *rightReal;
            const PropertyList& other = leftReal ? right : left;
            // An unsigned value is compared through the unsigned range check, since asSigned would
            // yield none for it.
            if (const auto* large = std::get_if<std::uint64_t>(&other.value_)) {
                return unsignedEqualsReal(*large, real);
            }
            return integerEqualsReal(*asSigned(other), real);
        }
        if (leftUnsigned || rightUnsigned) {
            // An unsigned value equals only another unsigned value: 2^64 - 1 never equals -1.
            return leftUnsigned && rightUnsigned && *leftUnsigned == *rightUnsigned;
        }
        return *asSigned(left) == *asSigned(right);
    }
    // Anything non-numeric compares alternative and value together, so a string never equals bytes
    // holding the same characters.
    return left.value_ == right.value_;
}

}  // namespace talvo
