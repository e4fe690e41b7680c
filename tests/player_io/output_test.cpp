// summary.json's writer and index.html: structure, escaping, refused misuse, grouping and order.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "html_index.h"
#include "json.h"
#include "player_io/io_fixture.h"

using namespace kalmo::player;
using namespace kalmo::test;

namespace {

// Checks the text output of a run: JSON built by chained JsonWriter calls, file names made by
// outputName and taken apart by parseOutputName, and the HTML page that groups files by those
// names. The JSON and name tests work purely in memory, while the page test writes into a
// temporary folder and compares the file with what indexHtml returns. Expected text is spelled out
// in full where layout matters, so a change of indentation or markup has to be made here too.
TEST(Json, NestedValuesAndEscapes) {
    JsonWriter w;
    // The numbers sit at the limits of their types: the largest uint64_t would not fit a signed
    // value, and the smallest int64_t is written as a subtraction because its digits alone
    // overflow the type. NaN has no JSON form and becomes null, as does a null string.
    w.beginObject()
        .key("name").value("a\"b\\c\n\x01")
        .key("channels").beginArray()
            .beginObject().key("shown").value(uint64_t{18446744073709551615u}).key("offset").value(-12.5).endObject()
            .beginObject().endObject()
            .beginArray().endArray()
        .endArray()
        .key("sync").null()
        .key("ok").value(true)
        .key("nan").value(std::numeric_limits<double>::quiet_NaN())
        .key("min").value(int64_t{-9223372036854775807 - 1})
        .key("none").value(static_cast<const char *>(nullptr))
        .endObject();
    ASSERT_TRUE(w.complete());
    // The whole text is compared: two spaces per level, empty objects and arrays on one line, and
    // a newline at the end.
    EXPECT_EQ("{\n"
              "  \"name\": \"a\\\"b\\\\c\\n\\u0001\",\n"
              "  \"channels\": [\n"
              "    {\n"
              "      \"shown\": 18446744073709551615,\n"
              "      \"offset\": -12.5\n"
              "    },\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"sync\": null,\n"
              "  \"ok\": true,\n"
              "  \"nan\": null,\n"
              "  \"min\": -9223372036854775808,\n"
              "  \"none\": null\n"
              "}\n",
              w.text());
}

TEST(Json, MisuseIsRefused) {
    using Steps = std::function<void(JsonWriter &)>;
    struct Case {
        const char *what;
        Steps steps;
    };
    // Each chain makes one wrong step, and several go on with calls that would be legal by
    // themselves. The refusal must therefore stick: a value without a key is followed by
    // endObject, yet ok() stays false.
    const Case cases[] = {
        {"value without key", [](JsonWriter &w) { w.beginObject().value(1).endObject(); }},
        {"key in an array", [](JsonWriter &w) { w.beginArray().key("k").endArray(); }},
        {"key twice", [](JsonWriter &w) { w.beginObject().key("a").key("b").value(1).endObject(); }},
        {"key without value", [](JsonWriter &w) { w.beginObject().key("a").endObject(); }},
        {"wrong end", [](JsonWriter &w) { w.beginObject().endArray(); }},
        {"end without begin", [](JsonWriter &w) { w.endObject(); }},
        {"second top-level value", [](JsonWriter &w) { w.beginArray().endArray().value(2); }},
        {"top-level key", [](JsonWriter &w) { w.key("a"); }},
    };
    for (const Case &c : cases) {
        JsonWriter w;
        c.steps(w);
        EXPECT_FALSE(w.ok()) << c.what;
        EXPECT_FALSE(w.complete()) << c.what;
    }
    // ok() means no misuse so far, while complete() also needs the top-level value closed; this
    // writer meets only the first.
    JsonWriter open;
    open.beginObject().key("a").value(1);
    EXPECT_TRUE(open.ok());
    EXPECT_FALSE(open.complete()) << "an object left open";
}

TEST(OutputNames, RoundTripAndForeignNames) {
    // The parsed fields are listed separately because outputName may replace characters, and
    // parsing gives back what the name holds, not what was passed in.
    struct Case {
        std::string group;
        uint64_t ms;
        std::string extension, label;
        std::string name;
        std::string parsedGroup, parsedLabel;
    };
    // Times are padded to eight digits but not cut: 1500 becomes 00001500, and 123456789012 keeps
    // all twelve. A space or slash in a label turns into a dash, while an empty group or one with
    // a slash is replaced by "other".
    const Case cases[] = {
        {"ch03", 1500, "png", "", "ch03_t00001500.png", "ch03", ""},
        {"ch00", 0, "bmp", "snapshot", "ch00_t00000000_snapshot.bmp", "ch00", "snapshot"},
        {"talk.1", 123456789012, "wav", "tour", "talk.1_t123456789012_tour.wav", "talk.1", "tour"},
        {"file-ch0", 3546, "png", "after 01/pause", "file-ch0_t00003546_after-01-pause.png", "file-ch0",
         "after-01-pause"},
        {"bad/group", 7, "png", "", "other_t00000007.png", "other", ""},
        {"", 7, "png", "", "other_t00000007.png", "other", ""}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.name, outputName(c.group, c.ms, c.extension, c.label));
        OutputName parsed;
        ASSERT_TRUE(parseOutputName(c.name, &parsed)) << c.name;
        EXPECT_EQ(c.parsedGroup, parsed.group) << c.name;
        EXPECT_EQ(c.ms, parsed.timeMs) << c.name;
        EXPECT_EQ(c.parsedLabel, parsed.label) << c.name;
        EXPECT_EQ(c.extension, parsed.extension) << c.name;
    }
    // Each name departs from the form in one place, such as four digits instead of eight, a letter
    // among the digits, an empty group or label, or a second underscore in the label.
    for (const char *foreign : {"summary.json", "ch03_t1500.png", "ch03_t0000150x.png", "ch 3_t00001500.png",
                                "ch03_t00001500", "_t00001500.png", "ch03_t00001500_.png", "ch03_t00001500_a_b.png",
                                "ch03_t00001500_a b.png", "ch03_x_t00001500.png"}) {
        OutputName parsed;
        EXPECT_FALSE(parseOutputName(foreign, &parsed)) << foreign;
    }
}

class IndexPage : public TempFolder {};

TEST_F(IndexPage, GroupsByNameOrdersByTimeAndEscapes) {
    // The list is deliberately out of order, with desktop before ch01 and 2000 ms before 500 ms.
    // None of these files exists in the folder, so the page is built from the names alone.
    const std::vector<std::string> files = {"desktop_t00002000.png", "ch01_t00001000.bmp", "desktop_t00000500.png",
                                            "ch01_t00000000.wav",    "ch01_t00000700_after-01-pause.png",
                                            "summary.json",          "a<b>&\"c\".png"};
    std::string error;
    ASSERT_TRUE(writeIndex(m_dir, "Run <1> & \"two\"", files, &error)) << error;
    EXPECT_FALSE(exists(path("index.html.tmp")));
    const std::vector<uint8_t> bytes = bytesOf(path("index.html"));
    const std::string page(bytes.begin(), bytes.end());
    EXPECT_EQ(page, indexHtml("Run <1> & \"two\"", files));
    EXPECT_EQ(std::string::npos, page.find("<script"));
    EXPECT_NE(std::string::npos, page.find("<title>Run &lt;1&gt; &amp; &quot;two&quot;</title>"));
    // Groups by name, each in time order, foreign names last.
    const char *order[] = {"<h2>ch01</h2>",
                           "<audio controls preload=\"none\" src=\"ch01_t00000000.wav\">",
                           "<img src=\"ch01_t00000700_after-01-pause.png\"",
                           "<figcaption>0.700 s after-01-pause</figcaption>",
                           "<img src=\"ch01_t00001000.bmp\"",
                           "<figcaption>1.000 s</figcaption>",
                           "<h2>desktop</h2>",
                           "<img src=\"desktop_t00000500.png\"",
                           "<img src=\"desktop_t00002000.png\"",
                           "<h2>other files</h2>",
                           "<img src=\"a%3Cb%3E%26%22c%22.png\" alt=\"a&lt;b&gt;&amp;&quot;c&quot;.png\">",
                           "<a href=\"summary.json\">summary.json</a>"};
    size_t at = 0;
    for (const char *piece : order) {
        // Each search starts where the previous piece was found, so a piece that occurs only
        // earlier in the page counts as missing.
        const size_t found = page.find(piece, at);
        ASSERT_NE(std::string::npos, found) << piece << " missing or out of order";
        at = found;
    }
    // The awkward name may appear only in escaped form: percent-encoded in a src address, and as
    // entities in the alt text.
    EXPECT_EQ(std::string::npos, page.find("a<b>"));
    EXPECT_FALSE(writeIndex(path("no/such"), "t", files, &error));
    EXPECT_NE(std::string::npos, error.find("cannot write")) << error;
}

}  // namespace
