/*
 * Tests PropertyList reading and writing in XML and binary form. The cases cover round trips, the
 * platform's value equality, strict refusal of malformed input, and resistance to deep nesting,
 * shared references and cycles. It also checks locale independence, refusal of values the writers
 * cannot encode, and readFile's refusal of non-regular or oversized files. Binary inputs a writer
 * would never emit are assembled by hand with binaryList from objects built by arrayObject,
 * dictionaryObject and utf16Object. Errors in content raise PropertyListError, and errors in
 * reading the file raise std::system_error.
 */
#include "platform/PropertyList.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

PropertyList parseText(std::string_view text) {
    return PropertyList::parse(viewOf(text));
}

std::string xmlText(const PropertyList& value) {
    return textOf(value.serialize(PropertyListFormat::xml));
}

// A binary property list built object by object, so a test can craft the
// shapes a writer would never produce: deep nesting, shared references,
// cycles. Each object is its encoded bytes; references are one byte wide.
Bytes binaryList(const std::vector<Bytes>& objects, std::uint8_t top = 0) {
    // The layout is an eight-byte magic, then each object back to back, then the offset table,
    // then a 32-byte trailer. For example, one empty array gives the 1-byte object at offset 8,
    // the table at 9, and 45 bytes in all.
    Bytes out = bytesOf("bplist00");
    std::vector<std::size_t> offsets;
    for (const Bytes& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::size_t table = out.size();
    for (std::size_t offset : offsets) {
        // Each offset is written as four big-endian bytes, matching the offset size of 4 put in
        // the trailer.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(std::uint8_t(offset >> shift));
        }
    }
    Bytes trailer(32, 0);
    // The code writes references as four bytes everywhere, so the trailer declares reference size
    // 4.
    trailer[6] = 4;  // offset size
    trailer[7] = 4;  // reference size
    // put stores a 64-bit value big-endian in the trailer's eight bytes starting at `at`. Object
    // count goes at 8, top object index at 16 and offset-table position at 24.
    auto put = [&](std::size_t at, std::uint64_t value) {
        for (int index = 7; index >= 0; --index, value >>= 8) {
            trailer[at + std::size_t(index)] = std::uint8_t(value);
        }
    };
    put(8, objects.size());
    put(16, top);
    put(24, table);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// An array object of up to 14 references, four bytes each.
Bytes arrayObject(const std::vector<std::uint32_t>& references) {
    // The count shares the marker's low four bits, so it must stay below 15. For example, {1,1}
    // gives A2 00 00 00 01 00 00 00 01.
    Bytes object{std::uint8_t(0xA0 | references.size())};
    for (std::uint32_t reference : references) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            object.push_back(std::uint8_t(reference >> shift));
        }
    }
    return object;
}

// A dictionary object of up to 14 keys and values, references four bytes each.
Bytes dictionaryObject(const std::vector<std::uint32_t>& keys, const std::vector<std::uint32_t>& values) {
    // The key references are laid out as an array, and then the marker is replaced. The count in
    // the marker comes from keys alone, so keys and values must be the same length.
    Bytes object = arrayObject(keys);
    object[0] = std::uint8_t(0xD0 | keys.size());
    const Bytes valueReferences = arrayObject(values);
    // The value references are appended without the second array's marker byte.
    object.insert(object.end(), valueReferences.begin() + 1, valueReferences.end());
    return object;
}

// A UTF-16 string object of up to 14 code units.
Bytes utf16Object(const std::u16string& text) {
    // Each UTF-16 code unit is written as two big-endian bytes after the marker that holds the
    // unit count.
    Bytes object{std::uint8_t(0x60 | text.size())};
    for (char16_t unit : text) {
        object.push_back(std::uint8_t(unit >> 8));
        object.push_back(std::uint8_t(unit));
    }
    return object;
}

PropertyList sampleDocument() {
    // The sample covers every value type. It includes the largest uint64_t, which no signed
    // integer can hold, and text with characters XML must escape.
    return Dictionary{
        {"flag", true},
        {"negative", -5},
        {"large", std::numeric_limits<std::uint64_t>::max()},
        {"real", 1.5},
        {"text", "中文 & <tags> \"quoted\""},
        {"bytes", Bytes{0, 1, 2, 0xFF}},
        {"date", PropertyList::Date{599529600}},
        {"list", Array{1, "two", Array{}, Dictionary{}}},
        {"nested", Dictionary{{"key", "value"}}},
    };
}

TEST(PropertyList, RoundTripsEveryTypeInBothForms) {
    const PropertyList document = sampleDocument();
    const Bytes binary = document.serialize(PropertyListFormat::binary);
    const Bytes xml = document.serialize(PropertyListFormat::xml);
    EXPECT_EQ(textOf(BytesView(binary).first(8)), "bplist00");
    EXPECT_TRUE(textOf(xml).starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    for (const Bytes& encoded : {binary, xml}) {
        const PropertyList read = PropertyList::parse(encoded);
        EXPECT_EQ(read, document);
        EXPECT_EQ(read.find("negative")->integer(), -5);
        // The value above INT64_MAX must come back as unsigned only; integer() returning it would
        // turn it negative.
        EXPECT_EQ(read.find("large")->integer(), std::nullopt) << "an unsigned value read back as negative";
        EXPECT_EQ(read.find("large")->unsignedInteger(), std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(read.find("date")->date()->sinceReferenceDate, 599529600.0);
        EXPECT_EQ(*read.find("text")->string(), "中文 & <tags> \"quoted\"");
        EXPECT_EQ(*read.find("bytes")->data(), (Bytes{0, 1, 2, 0xFF}));
    }
}

TEST(PropertyList, BinaryDatesKeepFractionsOfSeconds) {
    // Before 2001 the seconds are negative and the fraction lies further
    // from zero: -1.5 is a second and a half before, not half a second.
    for (const double since : {12.25, -1.5, -3600.25, -86400.0}) {
        // Each value is only round-tripped through the binary form, where dates are stored as real
        // seconds.
        const PropertyList date = PropertyList::Date{since};
        EXPECT_EQ(PropertyList::parse(date.serialize(PropertyListFormat::binary)).date()->sinceReferenceDate, since)
            << since;
    }
}

TEST(PropertyList, ReadsTheXmlThePlatformWrites) {
    const PropertyList read = parseText(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- a comment -->
	<key>CFBundleIdentifier</key>
	<string>com.talvo.ip.prototype</string>
	<key>Count</key>
	<integer>42</integer>
	<key>Data</key>
	<data>AAEC</data>
	<key>Enabled</key>
	<false/>
	<key>When</key>
	<date>2020-01-01T00:00:00Z</date>
</dict>
</plist>
)");
    EXPECT_EQ(*read.find("CFBundleIdentifier")->string(), "com.talvo.ip.prototype");
    EXPECT_EQ(read.find("Count")->integer(), 42);
    EXPECT_EQ(*read.find("Data")->data(), (Bytes{0, 1, 2}));
    EXPECT_EQ(read.find("Enabled")->boolean(), false);
    // Midnight 2020-01-01 UTC is the same 599529600 seconds that sampleDocument uses.
    EXPECT_EQ(read.find("When")->date()->sinceReferenceDate, 599529600.0);
}

TEST(PropertyList, TypedReadsTellMissingFromWrongType) {
    const PropertyList document = Dictionary{{"name", "x"}, {"count", 3}};
    ASSERT_NE(document.find("name"), nullptr);
    EXPECT_EQ(document.find("absent"), nullptr);
    EXPECT_EQ(document.find("name")->integer(), std::nullopt);
    EXPECT_EQ(document.find("count")->string(), nullptr);
    EXPECT_EQ(document.find("count")->boolean(), std::nullopt);
    // find on a value that is not a dictionary returns null rather than throwing.
    EXPECT_EQ(PropertyList("text").find("name"), nullptr) << "a key of something that is no dictionary";
    EXPECT_EQ(PropertyList(true).type(), PropertyList::Type::boolean);
    EXPECT_FALSE(PropertyList(true).isNumber());
}

TEST(PropertyList, EqualityIsTheObjectEqualityOfThePlatform) {
    struct Case {
        const char* name;
        PropertyList left;
        PropertyList right;
        bool equal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"true is one", true, 1, true},
        {"false is zero", false, 0, true},
        {"true is one point zero", true, 1.0, true},
        {"true is not two", true, 2, false},
        {"true is not false", true, false, false},
        {"integer and real by value", 3, 3.0, true},
        {"integer and fractional real", 3, 3.5, false},
        {"nan equals nan", nan, nan, true},
        {"negative one is not the largest unsigned", -1, std::numeric_limits<std::uint64_t>::max(), false},
        {"largest unsigned equals itself", std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max(), true},
        {"number is not its text", 1, "1", false},
        {"strings by bytes", "a", "a", true},
        {"data is not text", Bytes{'a'}, "a", false},
        {"dates by value", PropertyList::Date{1.5}, PropertyList::Date{1.5}, true},
        {"date is not a number", PropertyList::Date{1}, 1, false},
        {"arrays in order", Array{1, 2}, Array{1, 2}, true},
        {"arrays out of order", Array{1, 2}, Array{2, 1}, false},
        {"arrays compare numbers by value", Array{true, 2}, Array{1, 2.0}, true},
        {"dictionaries by keys and values", Dictionary{{"a", 1}, {"b", "x"}}, Dictionary{{"b", "x"}, {"a", true}},
         true},
        {"dictionary with an extra key", Dictionary{{"a", 1}}, Dictionary{{"a", 1}, {"b", 1}}, false},
        {"empty dictionary is not empty array", Dictionary{}, Array{}, false},
    };
    for (const Case& c : cases) {
        // Both directions are checked because booleans, integers and reals compare across types,
        // and the test must show that this is symmetric.
        EXPECT_EQ(c.left == c.right, c.equal) << c.name;
        EXPECT_EQ(c.right == c.left, c.equal) << c.name << " (reversed)";
    }
}

TEST(PropertyList, RefusesDataThatIsNoPropertyList) {
    const std::string refused[] = {
        "",
        "garbage",
        "<plist version=\"1.0\"></plist>",
        "<plist><array><string>x</array></plist>",
        "<plist><foo/></plist>",
        "<plist><!-- never closed <string>x</string></plist>",
        "bplist00",
        "bplist00 truncated binary data of some length that ends early",
    };
    for (const std::string& text : refused) {
        EXPECT_THROW(parseText(text), PropertyListError) << text;
    }
    // The loop above already requires a throw, so this block only checks the exact message text.
    try {
        parseText("garbage");
    } catch (const PropertyListError& error) {
        EXPECT_STREQ(error.what(), "未能读取数据，因为它的格式不正确。");
    }
}

TEST(PropertyList, XmlValuesMustHaveTheirAcceptedForm) {
    // Each body is wrapped as the single top value of a plist element.
    auto document = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
    };
    struct Accepted {
        std::string body;
        PropertyList value;
    };
    const Accepted accepted[] = {
        {"<integer> 42 </integer>", 42},
        {"<integer>-9223372036854775808</integer>", std::numeric_limits<std::int64_t>::min()},
        {"<integer>18446744073709551615</integer>", std::numeric_limits<std::uint64_t>::max()},
        {"<integer>0x1F</integer>", 31},
        {"<real>1e3</real>", 1000.0},
        {"<real>.5</real>", 0.5},
        {"<data>AAEC\n AwQ=</data>", Bytes{0, 1, 2, 3, 4}},
        {"<string><![CDATA[a<b]]></string>", "a<b"},
        {"<string/>", ""},
        {"<dict><!-- note --><key>a</key><true/></dict>", PropertyList::Dictionary{{"a", true}}},
    };
    for (const Accepted& c : accepted) {
        EXPECT_EQ(parseText(document(c.body)), c.value) << c.body;
    }
    // Refused bodies are one step outside those forms. They include an integer one past either
    // limit, base64 that is not a multiple of four, a date without a time, and text inside an
    // empty tag. They also include a key without a value, a value used as a key, stray text in a
    // dictionary, and mismatched closing tags.
    const std::string refused[] = {
        "<integer>12x</integer>",
        "<integer></integer>",
        "<integer/>",
        "<integer>18446744073709551616</integer>",
        "<integer>-9223372036854775809</integer>",
        "<real>abc</real>",
        "<real>1e</real>",
        "<data>!!!!</data>",
        "<data>AAE</data>",
        "<date>nonsense</date>",
        "<date>2020-01-01</date>",
        "<true>x</true>",
        "<dict><key>a</key></dict>",
        "<dict><string>a</string><true/></dict>",
        "<dict><key>a</key><key>b</key></dict>",
        "<dict>text<key>a</key><true/></dict>",
        "<array><key>a</key></array>",
        "<string>a<true/></string>",
        "<string>a</string><string>b</string>",
        "<array></dict>",
    };
    for (const std::string& body : refused) {
        EXPECT_THROW(parseText(document(body)), PropertyListError) << body;
    }
    // Anything after the closing plist element is refused.
    EXPECT_THROW(parseText(document("<true/>") + "trailing"), PropertyListError);
    EXPECT_THROW(parseText("<plist version=\"1.0\"><string>x</string>"), PropertyListError) << "unclosed";
}

TEST(PropertyList, RefusesNestingThatWouldExhaustTheStack) {
    // 100000 nested arrays in either form must be refused with an error rather than recursing the
    // reader off the stack.
    std::string xml = "<plist>";
    for (int level = 0; level < 100000; ++level) {
        xml += "<array>";
    }
    for (int level = 0; level < 100000; ++level) {
        xml += "</array>";
    }
    xml += "</plist>";
    EXPECT_THROW(parseText(xml), PropertyListError);

    std::vector<Bytes> chain;
    for (std::uint32_t object = 0; object < 100000; ++object) {
        // Object n refers to n+1, so the binary chain is 100001 arrays deep, ending in an empty
        // one.
        chain.push_back(arrayObject({object + 1}));
    }
    chain.push_back(arrayObject({}));
    EXPECT_THROW(PropertyList::parse(binaryList(chain)), PropertyListError);

    // Modest nesting is fine in both forms.
    std::vector<Bytes> shallow;
    for (std::uint32_t object = 0; object < 100; ++object) {
        shallow.push_back(arrayObject({object + 1}));
    }
    shallow.push_back(arrayObject({}));
    // The top array holds one element, the next level, so 100 levels read back with size 1.
    EXPECT_EQ(PropertyList::parse(binaryList(shallow)).array()->size(), 1u);
}

TEST(PropertyList, RefusesSharedReferencesThatExpandWithoutBound) {
    // Each level refers twice to the next: 2^60 values once copied out.
    std::vector<Bytes> levels;
    // This holds 61 objects in only a few hundred bytes, so the refusal must come from counting
    // expanded values, not from input size.
    for (std::uint32_t object = 0; object < 60; ++object) {
        levels.push_back(arrayObject({object + 1, object + 1}));
    }
    levels.push_back(arrayObject({}));
    EXPECT_THROW(PropertyList::parse(binaryList(levels)), PropertyListError);

    // Far under the absolute cap, but thousands of values from a few hundred
    // bytes is no list a writer makes.
    std::vector<Bytes> modest;
    // With 13 doubling levels the expansion is 2^0+…+2^13 = 16383 values, from 14 objects of 9
    // bytes or less, about 214 bytes in all.
    for (std::uint32_t object = 0; object < 13; ++object) {
        modest.push_back(arrayObject({object + 1, object + 1}));
    }
    modest.push_back(arrayObject({}));
    EXPECT_THROW(PropertyList::parse(binaryList(modest)), PropertyListError);

    // A large list without sharing is read whole.
    Array many(20000, PropertyList(true));
    EXPECT_EQ(PropertyList::parse(PropertyList(many).serialize(PropertyListFormat::binary)), PropertyList(many));

    // A little sharing, as a writer may produce for equal values, is fine.
    const PropertyList shared = PropertyList::parse(binaryList({arrayObject({1, 1, 1}), Bytes{0x51, 'x'}}));
    EXPECT_EQ(shared, (Array{"x", "x", "x"}));
}

TEST(PropertyList, RefusesBinaryReferenceCyclesAndStrayReferences) {
    // The cases are a two-object cycle 0→1→0, a reference to object 7 when only one exists, and a
    // top index of 3 in a one-object list.
    EXPECT_THROW(PropertyList::parse(binaryList({arrayObject({1}), arrayObject({0})})), PropertyListError);
    EXPECT_THROW(PropertyList::parse(binaryList({arrayObject({7})})), PropertyListError);
    EXPECT_THROW(PropertyList::parse(binaryList({arrayObject({})}, 3)), PropertyListError);
}

TEST(PropertyList, RefusesBinaryKeysHoldingNul) {
    // The single byte 0x09 reads as true, as the first expectation shows.
    const Bytes yes{0x09};
    EXPECT_EQ(PropertyList::parse(binaryList({dictionaryObject({1}, {2}), utf16Object(u"ab"), yes})),
              (Dictionary{{"ab", true}}));
    // This is a three-byte ASCII string with NUL in the middle. The NUL keys are refused in both
    // the UTF-16 and ASCII encodings, and even when the key is a lone NUL.
    const Bytes asciiNul{0x53, 'a', 0x00, 'b'};
    for (const Bytes& key : {utf16Object(std::u16string(u"a\0b", 3)), utf16Object(std::u16string(1, u'\0')), asciiNul}) {
        EXPECT_THROW(PropertyList::parse(binaryList({dictionaryObject({1}, {2}), key, yes})), PropertyListError);
    }
}

TEST(PropertyList, RefusesValuesNoStoredListHolds) {
    // A keyed-archive reference inside a dictionary: the reading stops
    // inside the dictionary's walk and must still free what it holds.
    const Bytes uid{0x80, 0x01};
    // The value is the two-byte object 0x80 0x01. The parse must fail after the key is already
    // read, without leaking it.
    EXPECT_THROW(PropertyList::parse(binaryList({dictionaryObject({1}, {2}), Bytes{0x51, 'k'}, uid})),
                 PropertyListError);
}

TEST(PropertyList, NumbersIgnoreTheProcessLocale) {
    // The locale uses a decimal comma, so number parsing or printing that follows the process
    // locale would read or write "1,5".
    const test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << "de_DE.UTF-8 is missing; run scripts/setup";
    EXPECT_EQ(parseText("<plist version=\"1.0\"><real>1.5</real></plist>").real(), 1.5);
    EXPECT_NE(xmlText(PropertyList(2.25)).find("<real>2.25</real>"), std::string::npos);
    const PropertyList binaryRead = PropertyList::parse(PropertyList(2.25).serialize(PropertyListFormat::binary));
    EXPECT_EQ(binaryRead.real(), 2.25);
}

TEST(PropertyList, WriterRefusesWhatItCannotHold) {
    const PropertyList refused[] = {
        std::string("a\0b", 3),
        std::string("\xC3\x28"),
        Dictionary{{std::string("\xFF"), 1}},
        PropertyList::Date{1e12},
    };
    for (const PropertyList& value : refused) {
        EXPECT_THROW(value.serialize(PropertyListFormat::xml), PropertyListError);
        EXPECT_THROW(value.serialize(PropertyListFormat::binary), PropertyListError);
    }
}

TEST(PropertyList, ReadsRegularFilesOnly) {
    const test::TempDir directory;
    const auto file = directory.write("Info.plist", xmlText(Dictionary{{"a", "b"}}));
    EXPECT_EQ(PropertyList::readFile(file), (Dictionary{{"a", "b"}}));

    // A missing path and a directory are reading errors, not format errors, so they raise
    // std::system_error.
    EXPECT_THROW(PropertyList::readFile(directory / "missing.plist"), std::system_error);
    EXPECT_THROW(PropertyList::readFile(directory.path()), std::system_error);

    // A FIFO in a file's place is refused at once instead of waiting for a writer.
    const auto fifo = directory / "fifo.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(PropertyList::readFile(fifo), std::system_error);

    // A regular file with bad content is a format error.
    directory.write("bad.plist", "not a property list");
    EXPECT_THROW(PropertyList::readFile(directory / "bad.plist"), PropertyListError);

    // A file larger than any property list the system reads is refused
    // unread, however large it claims to be (here a 2 GiB hole).
    const std::string padded = xmlText(Dictionary{{"a", std::string(PropertyList::largestFile, 'x')}});
    EXPECT_THROW(PropertyList::readFile(directory.write("large.plist", padded)), std::system_error);
    const auto sparse = directory.write("sparse.plist", xmlText(Dictionary{{"a", "b"}}));
    // resize_file grows the file to 2 << 30 = 2 GiB without writing data. The size must be refused
    // from the file's metadata before anything is read.
    std::filesystem::resize_file(sparse, std::uintmax_t(2) << 30);
    EXPECT_THROW(PropertyList::readFile(sparse), std::system_error);
}

}  // namespace
}  // namespace talvo
