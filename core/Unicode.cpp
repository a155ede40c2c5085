/*
 * Wraps ICU for normalisation, lower-casing, grapheme segmentation and general categories. Every
 * text entry point first checks its input with isValidUtf8 and throws std::invalid_argument on
 * failure. It then converts the text to ICU's UTF-16 string or to a UTF-8 UText. Equality and
 * ordering go through nfc. The prefix and suffix tests split both strings into grapheme clusters
 * with graphemes and compare them pair by pair through canonicallyEqual.
 */
#include "core/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

#include "core/Text.hpp"

namespace talvo {
namespace {

void requireUtf8(std::string_view text) {
    if (!isValidUtf8(text)) {
        throw std::invalid_argument("text is not valid UTF-8");
    }
}

icu::UnicodeString toUnicode(std::string_view text) {
    // Validating first means ill-formed bytes throw here instead of reaching ICU's conversion.
    requireUtf8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

const icu::Normalizer2& composer() {
    UErrorCode status = U_ZERO_ERROR;
    // The NFC instance is owned by ICU and shared, so it is returned by reference and never
    // deleted.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        throw std::runtime_error("Unicode normalisation unavailable");
    }
    return *normalizer;
}

}  // namespace

std::string nfc(std::string_view text) {
    const icu::UnicodeString source = toUnicode(text);
    UErrorCode status = U_ZERO_ERROR;
    // normalize works on UTF-16. The result is converted back, so callers only ever see UTF-8.
    const icu::UnicodeString composed = composer().normalize(source, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation failed");
    }
    return toUtf8(composed);
}

// Both sides are normalised on each call, so a composed and a decomposed spelling of the same
// character compare equal.
bool canonicallyEqual(std::string_view a, std::string_view b) { return nfc(a) == nfc(b); }

std::strong_ordering canonicalCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar-value order, so the NFC forms compare as bytes.
    return nfc(a).compare(nfc(b)) <=> 0;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString value = toUnicode(text);
    // The root locale applies no language-specific rules, so the result does not depend on the
    // user's locale. The length in bytes may change.
    value.toLower(icu::Locale::getRoot());
    return toUtf8(value);
}

std::vector<std::string_view> graphemes(std::string_view text) {
    requireUtf8(text);
    std::vector<std::string_view> clusters;
    // Empty text returns no clusters without creating a break iterator.
    if (text.empty()) {
        return clusters;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
    // This owner closes the UText on every path, including the throws below. The unique_ptr
    // releases the iterator.
    const std::unique_ptr<UText, decltype(&utext_close)> utextOwner(utext, utext_close);
    // An ICU call does nothing when it is given a failure status and leaves that status in place,
    // so this one check covers both the iterator and the UText creation.
    if (U_FAILURE(status) || !iterator) {
        throw std::runtime_error("grapheme iteration unavailable");
    }
    iterator->setText(utext, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("grapheme iteration failed");
    }
    // Over UTF-8 UText the boundaries are byte offsets.
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        // Each cluster is a slice of `text`, so the result is valid only while the caller's buffer
        // lives.
        clusters.push_back(text.substr(std::size_t(start), std::size_t(end - start)));
    }
    return clusters;
}

bool startsWithCanonically(std::string_view text, std::string_view prefix) {
    const auto textClusters = graphemes(text);
    const auto prefixClusters = graphemes(prefix);
    // An empty prefix has no clusters and so always matches.
    if (prefixClusters.size() > textClusters.size()) {
        return false;
    }
    // Whole clusters are compared, so a base letter followed by a combining mark never matches the
    // bare letter.
    for (std::size_t i = 0; i < prefixClusters.size(); ++i) {
        if (!canonicallyEqual(textClusters[i], prefixClusters[i])) {
            return false;
        }
    }
    return true;
}

bool endsWithCanonically(std::string_view text, std::string_view suffix) {
    const auto textClusters = graphemes(text);
    const auto suffixClusters = graphemes(suffix);
    if (suffixClusters.size() > textClusters.size()) {
        return false;
    }
    // Aligns the last clusters. With 5 text clusters and 2 suffix clusters, text clusters 3 and 4
    // are compared with suffix clusters 0 and 1.
    const std::size_t offset = textClusters.size() - suffixClusters.size();
    for (std::size_t i = 0; i < suffixClusters.size(); ++i) {
        if (!canonicallyEqual(textClusters[offset + i], suffixClusters[i])) {
            return false;
        }
    }
    return true;
}

std::string_view generalCategory(char32_t scalar) noexcept {
    switch (u_charType(UChar32(scalar))) {
        case U_UPPERCASE_LETTER: return "Lu";
        case U_LOWERCASE_LETTER: return "Ll";
        case U_TITLECASE_LETTER: return "Lt";
        case U_MODIFIER_LETTER: return "Lm";
        case U_OTHER_LETTER: return "Lo";
        case U_NON_SPACING_MARK: return "Mn";
        case U_COMBINING_SPACING_MARK: return "Mc";
        case U_ENCLOSING_MARK: return "Me";
        case U_DECIMAL_DIGIT_NUMBER: return "Nd";
        case U_LETTER_NUMBER: return "Nl";
        case U_OTHER_NUMBER: return "No";
        case U_CONNECTOR_PUNCTUATION: return "Pc";
        case U_DASH_PUNCTUATION: return "Pd";
        case U_START_PUNCTUATION: return "Ps";
        case U_END_PUNCTUATION: return "Pe";
        case U_INITIAL_PUNCTUATION: return "Pi";
        case U_FINAL_PUNCTUATION: return "Pf";
        case U_OTHER_PUNCTUATION: return "Po";
        case U_MATH_SYMBOL: return "Sm";
        case U_CURRENCY_SYMBOL: return "Sc";
        case U_MODIFIER_SYMBOL: return "Sk";
        case U_OTHER_SYMBOL: return "So";
        case U_SPACE_SEPARATOR: return "Zs";
        case U_LINE_SEPARATOR: return "Zl";
        case U_PARAGRAPH_SEPARATOR: return "Zp";
        case U_CONTROL_CHAR: return "Cc";
        case U_FORMAT_CHAR: return "Cf";
        case U_SURROGATE: return "Cs";
        case U_PRIVATE_USE_CHAR: return "Co";
        // Any ICU category not listed above maps to "Cn", including unassigned code points.
        default: return "Cn";
    }
}

}  // namespace talvo
