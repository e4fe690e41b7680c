// The libx264 encoder behind EncodeH264: units, key frames, headers, slices, profiles and content;
// equal bits for equal options and the bitrate; the record of its units and their replay. Linux
// only: the Windows build has no encoder and replays what these runs recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/test_env.h"
#include "common/test_files.h"
#include "streamgen/replay_store.h"
#include "streamgen/streamgen.h"
#include "tools/encoded_units.h"

using namespace kalmo::streamgen;
using namespace kalmo::streamgen::units_check;
using kalmo::test::ScopedEnv;

namespace {

struct EncodeCase {
    const char *name;
    VideoOptions options;
    uint8_t profileIdc;  // first byte of every SPS
};
// Test listings show the case's name instead of its bytes.
void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.name; }

VideoOptions with(VideoOptions o, const char *profile, int32_t slices, int32_t skip = 0) {
    o.profile = profile;
    o.slices = slices;
    o.skipFrames = skip;
    return o;
}

class Encode : public ::testing::TestWithParam<EncodeCase> {};

// Unit count, numbering, key frames only every gop frames with SPS and PPS before their IDR,
// slices per picture, profile, and content close to the source pictures.
TEST_P(Encode, UnitsKeysHeadersAndContent) {
    const VideoOptions &o = GetParam().options;
    std::vector<AccessUnit> units;
    std::string error;
    ASSERT_TRUE(EncodeH264(o, &units, &error)) << error;
    ASSERT_EQ(size_t(o.frames - o.skipFrames), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const AccessUnit &u = units[i];
        SCOPED_TRACE("unit " + std::to_string(i));
        EXPECT_EQ(uint32_t(o.skipFrames + i), u.index);
        EXPECT_EQ(u.index % uint32_t(o.gop) == 0, u.key);
        EXPECT_TRUE(startsWithStartCode(u.bytes));
        int sps = -1, pps = -1, idr = -1, slices = 0;
        std::vector<Nal> nals = nalsOf(u.bytes);
        for (size_t n = 0; n < nals.size(); ++n) {
            uint8_t t = nals[n].type;
            if (t == 7 && sps < 0) sps = int(n);
            if (t == 8 && pps < 0) pps = int(n);
            if (t == 5 && idr < 0) idr = int(n);
            if (t == 7) {
                EXPECT_EQ(GetParam().profileIdc, u.bytes[nals[n].payload]);
            }
            slices += t == 1 || t == 5 ? 1 : 0;
        }
        EXPECT_EQ(u.key, idr >= 0);
        if (u.key) {
            EXPECT_TRUE(sps >= 0 && sps < idr && pps > sps && pps < idr) << sps << " " << pps << " " << idr;
        }
        EXPECT_EQ(o.slices, slices);
    }
    if (o.skipFrames == 0) expectDecodesToSource(units, {o});
}

INSTANTIATE_TEST_SUITE_P(
    Options, Encode,
    ::testing::Values(EncodeCase{"cif_gop5", video(352, 288, 10, 5), 66},
                      EncodeCase{"main_4slices", with(video(352, 288, 6, 3), "main", 4), 77},
                      EncodeCase{"high_intra_odd_mb", with(video(202, 118, 4, 1), "high", 1), 100},
                      EncodeCase{"skip_mid_gop", with(video(176, 144, 12, 5), "baseline", 1, 3), 66}),
    [](const ::testing::TestParamInfo<EncodeCase> &info) { return std::string(info.param.name); });

TEST(EncodeH264, SameOptionsSameBitsAndBitrateIsUsed) {
    VideoOptions o = video(176, 144, 25, 25);
    std::vector<AccessUnit> first, second;
    std::string error;
    ASSERT_TRUE(EncodeH264(o, &first, &error)) << error;
    ASSERT_TRUE(EncodeH264(o, &second, &error)) << error;
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].bytes, second[i].bytes) << "unit " << i;

    auto total = [&](int32_t kbps) {
        VideoOptions r = o;
        r.bitrateKbps = kbps;
        std::vector<AccessUnit> units;
        size_t bytes = 0;
        EXPECT_TRUE(EncodeH264(r, &units, &error)) << error;
        for (const AccessUnit &u : units) bytes += u.bytes.size();
        return bytes;
    };
    EXPECT_GT(total(800), 2 * total(100));
}

// ---- Record and replay ----

// The .h264u files of a folder by name, and whether anything else (a temporary file) is there.
std::set<std::string> recordedNames(const std::string &dir, bool *others) {
    std::set<std::string> names;
    *others = false;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".h264u") {
            names.insert(name);
        } else {
            *others = true;
        }
    }
    return names;
}

void expectSameUnits(const std::vector<AccessUnit> &want, const std::vector<AccessUnit> &got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].bytes, got[i].bytes) << "unit " << i;
        EXPECT_EQ(want[i].key, got[i].key) << "unit " << i;
        EXPECT_EQ(want[i].index, got[i].index) << "unit " << i;
    }
}

class RecordReplay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }
    void TearDown() override { kalmo::test::removeTree(m_dir); }

    // Encodes with the record folder set (and no replay folder).
    void record(const VideoOptions &o, std::vector<AccessUnit> *units) {
        const ScopedEnv recording(kRecordDirVariable, m_dir.c_str()), replaying(kReplayDirVariable, nullptr);
        std::string error;
        ASSERT_TRUE(EncodeH264(o, units, &error)) << error;
    }
    bool replay(const VideoOptions &o, std::vector<AccessUnit> *units, std::string *error) {
        const ScopedEnv recording(kRecordDirVariable, nullptr), replaying(kReplayDirVariable, m_dir.c_str());
        return EncodeH264(o, units, error);
    }

    const std::string m_dir = kalmo::test::makeTempDir("kalmo_units_");
};

// Each recorded encode comes back from its own file unit for unit, skipped units included;
// every option that changes the units gives another file; no temporary file is left.
TEST_F(RecordReplay, EveryOptionHasItsKeyAndReplayGivesTheSameUnits) {
    const VideoOptions base = video(64, 48, 4, 2);
    std::vector<VideoOptions> variants(12, base);
    variants[1].width = 96;
    variants[2].height = 32;
    variants[3].fps = 30;
    variants[4].frames = 5;
    variants[5].gop = 3;
    variants[6].profile = "high";
    variants[7].bitrateKbps = 300;
    variants[8].slices = 2;
    variants[9].skipFrames = 1;
    variants[10].seed = 7;
    variants[11].preset = "ultrafast";
    std::vector<std::vector<AccessUnit>> encoded(variants.size());
    for (size_t i = 0; i < variants.size(); ++i) record(variants[i], &encoded[i]);
    bool others = true;
    EXPECT_EQ(variants.size(), recordedNames(m_dir, &others).size()) << "two options lists share a key";
    EXPECT_FALSE(others) << "a temporary file was left";
    for (size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE("variant " + std::to_string(i));
        std::vector<AccessUnit> replayed;
        std::string error;
        ASSERT_TRUE(replay(variants[i], &replayed, &error)) << error;
        expectSameUnits(encoded[i], replayed);
    }
    // Recording the same options again leaves one file with the same units.
    record(base, &encoded[0]);
    EXPECT_EQ(variants.size(), recordedNames(m_dir, &others).size());
    std::vector<AccessUnit> again;
    std::string error;
    ASSERT_TRUE(replay(base, &again, &error)) << error;
    expectSameUnits(encoded[0], again);
}

// A replay of options never recorded fails with nothing out and names the key (the name of the
// file a record of them then makes) and the options; a cut file fails too.
TEST_F(RecordReplay, AMissingKeyIsNamedAndADamagedFileRefused) {
    VideoOptions o = video(64, 48, 3, 3);
    o.seed = 11;
    std::vector<AccessUnit> units(1);
    std::string error;
    EXPECT_FALSE(replay(o, &units, &error));
    EXPECT_TRUE(units.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(error, match, std::regex("[0-9a-f]{16}"))) << error;
    const std::string key = match.str();
    EXPECT_NE(std::string::npos, error.find("64x48")) << error;
    EXPECT_NE(std::string::npos, error.find("seed 11")) << error;
    EXPECT_NE(std::string::npos, error.find(m_dir)) << error;

    record(o, &units);
    bool others = true;
    const std::set<std::string> names = recordedNames(m_dir, &others);
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(key + ".h264u", *names.begin()) << "the error named another key than the record's";

    const std::filesystem::path file = std::filesystem::u8path(m_dir) / *names.begin();
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
    EXPECT_FALSE(replay(o, &units, &error));
    EXPECT_TRUE(units.empty());
    EXPECT_NE(std::string::npos, error.find(key)) << error;
}

}  // namespace
