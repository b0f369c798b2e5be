#include "store/compacttext.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

using namespace tavro;

namespace {

// A configuration as a device's is written: indented JSON, repetitive.
std::string indentedConfig(int folders) {
    std::string s = "{\n  \"folders\": [\n";
    for (int i = 0; i < folders; ++i) {
        s += "    {\n      \"id\": \"folder-" + std::to_string(i) + "\",\n      \"label\": \"Fotos & <Filme> \\u00e9\",\n";
        s += "      \"path\": \"/srv/data/" + std::to_string(i * 7919) + "\",\n      \"rescanIntervalS\": 3600\n    }";
        s += i + 1 < folders ? ",\n" : "\n";
    }
    return s + "  ]\n}";
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

}  // namespace

// Every text reads back byte for byte, whatever it holds and however it is
// kept; equal texts made apart compare equal, different ones do not.
TEST(CompactText, ReadsBackTheExactBytes) {
    struct Case {
        const char* name;
        std::string text;
        bool shrinks;  // kept in less than its own size
    };
    const Case cases[] = {
        {"empty", "", false},
        {"short", "{}", false},
        {"just below the deflate limit", std::string(63, 'a'), false},
        {"at the deflate limit", std::string(64, 'a'), true},
        {"not JSON, with NUL bytes and invalid UTF-8", std::string("\0\xff\xfe{\"a\":\n", 9) + std::string(500, '\0'), true},
        {"indented configuration", indentedConfig(40), true},
        {"incompressible", randomBytes(4096, 1), false},
        {"large", indentedConfig(20000), true},
        {"large incompressible", randomBytes(1 << 20, 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompactText t(c.text);
        EXPECT_EQ(t.size(), c.text.size());
        EXPECT_EQ(t.empty(), c.text.empty());
        EXPECT_EQ(t.str(), c.text);
        EXPECT_TRUE(t == c.text);
        if (c.shrinks) EXPECT_LT(t.storedSize(), c.text.size());
        else EXPECT_EQ(t.storedSize(), c.text.size());

        CompactText again(c.text), copy = t;
        EXPECT_TRUE(copy.sameAs(t));
        EXPECT_EQ(again, t);
        EXPECT_EQ(again.str(), c.text) << "read twice";
        if (!c.text.empty()) {
            std::string other = c.text;
            other.back() ^= 1;  // same length, one bit apart
            EXPECT_NE(CompactText(other), t);
            EXPECT_FALSE(t == other);
            EXPECT_FALSE(t == c.text.substr(1));
        }
    }
    EXPECT_LT(CompactText(indentedConfig(40)).storedSize() * 5, indentedConfig(40).size()) << "a fifth or less";
}

// Texts are compressed behind the first large one (the reference): texts
// like it shrink to what sets them apart, and a text compressed before the
// reference was chosen still equals the same text compressed behind it.
TEST(CompactText, SimilarTextsShrinkBehindTheReference) {
    auto config = [](int device) {
        std::string s = indentedConfig(30);
        return s.insert(2, "\"device\": \"D" + std::to_string(device * 7919) + "\",\n  ");
    };
    // Each test runs in a process of its own: no reference yet, unless a
    // run of the whole program made one (the checks hold either way).
    std::string small = config(0).substr(0, 600);
    CompactText before(small);
    CompactText first(config(1));  // the reference, when there was none
    CompactText after(small);
    EXPECT_EQ(before, after);
    EXPECT_EQ(after.str(), small);
    std::string other = small;
    other[300] ^= 1;
    EXPECT_NE(before, CompactText(other));
    EXPECT_NE(after, CompactText(other));

    // Alone, as zlib compresses it at the default level.
    std::string text = config(2);
    uLongf alone = compressBound(text.size());
    std::string buf(alone, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(buf.data()), &alone, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
    CompactText similar(text);
    EXPECT_EQ(similar.str(), text);
    EXPECT_EQ(similar, CompactText(text));
    EXPECT_LT(similar.storedSize() * 4, alone) << "a quarter or less of what it takes alone";
}
