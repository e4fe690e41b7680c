// Frame-tag finder: the tag rule on every CPU level, and each SIMD level against the C kernel.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu_levels.h"
#include "common/guard_pages.h"
#include "system/frame_tag.h"
#include "system/systems.h"

namespace kalmo {
namespace {

constexpr uint32_t kSeed = 0x7A6F15u;
constexpr uint32_t kNoMask = 0xFFFFFFFFu;  // marks "call without a kind word"

using Bytes = std::vector<uint8_t>;

Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Breaks every "dc" and "wb" pair, so the bytes hold no tag at all ('e' starts no pair).
void RemovePairs(Bytes &bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if ((bytes[i] == 'd' && bytes[i + 1] == 'c') || (bytes[i] == 'w' && bytes[i + 1] == 'b')) bytes[i + 1] = 'e';
    }
}

Bytes RandomBytes(std::mt19937 &rng, size_t size) {
    Bytes bytes(size);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Bytes from the tag alphabet: dense in near-tags that the vector prefilter lets through.
Bytes DenseBytes(std::mt19937 &rng, size_t size) {
    static const char kAlphabet[] = "01P/Qdcwb H264H264xdcdcwbwbeftv\xff";
    Bytes bytes(size);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
    return bytes;
}

// A random byte that cannot join its neighbours into a "dc" or "wb" pair.
uint8_t PairFreeByte(std::mt19937 &rng) {
    const uint8_t b = static_cast<uint8_t>(rng());
    return (b == 'b' || b == 'c' || b == 'd' || b == 'w') ? 'e' : b;
}

// Writes a tag of one kind (1 key, 2 other, 4 audio) at `at` without forming another tag
// with the bytes around it.
void PlantTag(uint8_t *at, uint32_t kind, std::mt19937 &rng) {
    if (kind == CSystems::kKindAudio) {
        at[0] = PairFreeByte(rng);
        at[1] = PairFreeByte(rng);
        std::memcpy(at + 2, "wb", 2);
        return;
    }
    at[0] = static_cast<uint8_t>('0' + rng() % ('P' - '0' + 1));
    at[1] = kind == CSystems::kKindKey ? '0' : '1';
    std::memcpy(at + 2, "dcH264", 6);
}

// CSystems::FindFrameTag with the kernels of one set of CPU flags.
int64_t FindAtLevel(uint32_t flags, const uint8_t *data, size_t start, size_t end, uint32_t *kind) {
    FrameTagKernels kernels;
    FrameTagKernelsInit(&kernels, flags);
    return FindFrameTagWith(kernels, data, start, end, kind);
}

int64_t FindAt(uint32_t flags, const uint8_t *data, size_t start, size_t end, uint32_t mask, uint32_t *kindOut) {
    if (mask == kNoMask) {
        *kindOut = 0;
        return FindAtLevel(flags, data, start, end, nullptr);
    }
    *kindOut = mask;
    return FindAtLevel(flags, data, start, end, kindOut);
}

// ---- The tag rule, on every kernel level --------------------------------------------------

struct RuleCase {
    const char *name;
    std::string bytes;
    size_t start;
    size_t end;  // 0: the whole buffer
    uint32_t mask;
    int64_t position;
    uint32_t kind;  // on return, when found with a mask
};

// Padding of 'x' keeps every case at least two vectors long, so the SIMD loops see it.
const std::string kPad(80, 'x');

const RuleCase kRuleCases[] = {
    {"KeyFrame", "00dcH264" + kPad, 0, 0, 7, 0, CSystems::kKindKey},
    {"OtherFrameHighestChannel", "P1dcH264" + kPad, 0, 0, 7, 0, CSystems::kKindOther},
    {"ChannelAboveP", "Q0dcH264" + kPad, 0, 0, 7, -1, 0},
    {"ChannelBelowDigitZero", "/0dcH264" + kPad, 0, 0, 7, -1, 0},
    {"FrameKindTwo", "02dcH264" + kPad, 0, 0, 7, -1, 0},
    {"WrongCodecName", "00dcH265" + kPad, 0, 0, 7, -1, 0},
    {"AudioAfterAnyTwoBytes", kPad + "\xff\x01wb....", 0, 0, 7, 80, CSystems::kKindAudio},
    {"AudioNeedsEightBytes", kPad + "..wb...", 0, 0, 7, -1, 0},
    {"TagEndingAtEnd", kPad + "31dcH264", 0, 0, 7, 80, CSystems::kKindOther},
    {"EndCutsTheTag", kPad + "31dcH264", 0, 87, 7, -1, 0},
    {"MaskSkipsVideoForAudio", "00dcH264" + kPad + "..wb" + kPad, 0, 0, 4, 88, CSystems::kKindAudio},
    {"MaskSkipsOtherForKey", "01dcH264..wb" + kPad + "40dcH264" + kPad, 0, 0, 1, 92, CSystems::kKindKey},
    {"MaskSkipsKeyForOther", "00dcH264" + kPad + "71dcH264", 0, 0, 2, 88, CSystems::kKindOther},
    {"EmptyMask", "00dcH264..wb" + kPad, 0, 0, 0, -1, 0},
    {"UnknownMaskBitsIgnored", "00dcH264..wb" + kPad, 0, 0, 0xF8 | 4, 8, CSystems::kKindAudio},
    {"NoKindWordTakesAny", kPad + "..wb00dcH264" + kPad, 0, 0, kNoMask, 80, 0},
    {"StartPastFirstTag", "00dcH264" + kPad + "10dcH264" + kPad, 1, 0, 7, 88, CSystems::kKindKey},
    {"StartOnTag", kPad + "10dcH264" + kPad, 80, 0, 7, 80, CSystems::kKindKey},
    {"EmptyRange", "00dcH264" + kPad, 5, 5, 7, -1, 0},
};

class FrameTagRuleTest : public ::testing::TestWithParam<platform::CpuLevel> {};

TEST_P(FrameTagRuleTest, FollowsTheTagRule) {
    for (const RuleCase &c : kRuleCases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = FromText(c.bytes);
        uint32_t kind = 0;
        const size_t end = c.end == 0 ? bytes.size() : c.end;
        const int64_t at = FindAt(GetParam().flags, bytes.data(), c.start, end, c.mask, &kind);
        EXPECT_EQ(at, c.position);
        if (at >= 0 && c.mask != kNoMask) {
            EXPECT_EQ(kind, c.kind);
        }
    }
}

TEST_P(FrameTagRuleTest, RefusesMissingOrReversedRanges) {
    const Bytes bytes = FromText("00dcH264" + kPad);
    uint32_t kind = 7;
    EXPECT_EQ(FindAtLevel(GetParam().flags, nullptr, 0, 100, &kind), -1);
    EXPECT_EQ(FindAtLevel(GetParam().flags, bytes.data(), 40, 10, &kind), -1);
    EXPECT_EQ(FindAtLevel(GetParam().flags, bytes.data(), 0, 7, &kind), -1);
}

// A tag planted at every offset of a few vectors in tag-free random bytes is found exactly
// there, also as the last eight bytes of the range.
TEST_P(FrameTagRuleTest, FindsPlantedTagAtEveryOffset) {
    std::mt19937 rng(kSeed);
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    for (size_t offset = 0; offset < 200; ++offset) {
        for (uint32_t plantedKind : {CSystems::kKindKey, CSystems::kKindOther, CSystems::kKindAudio}) {
            Bytes bytes = RandomBytes(rng, 300);
            RemovePairs(bytes);
            PlantTag(&bytes[offset], plantedKind, rng);
            for (size_t end : {bytes.size(), offset + 8, offset + 7}) {
                uint32_t kind = 7;
                const int64_t expected = end >= offset + 8 ? static_cast<int64_t>(offset) : -1;
                ASSERT_EQ(FindAtLevel(GetParam().flags, bytes.data(), 0, end, &kind), expected)
                    << "offset " << offset << " end " << end;
                if (expected >= 0) {
                    EXPECT_EQ(kind, plantedKind);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CpuLevels, FrameTagRuleTest, ::testing::ValuesIn(test::cpuLevels(true)), test::cpuLevelName);

TEST(FrameTagEntryTest, PublicFinderAgreesWithBestLevel) {
    std::mt19937 rng(kSeed);
    const Bytes bytes = DenseBytes(rng, 2000);
    for (size_t start = 0; start < bytes.size(); start += 7) {
        uint32_t a = 7;
        uint32_t b = 7;
        ASSERT_EQ(CSystems::FindFrameTag(bytes.data(), start, bytes.size(), &a),
                  FindAtLevel(platform::CpuFlags(), bytes.data(), start, bytes.size(), &b));
        EXPECT_EQ(a, b);
    }
}

// ---- SIMD levels against the C kernel -----------------------------------------------------

class FrameTagSimdTest : public ::testing::TestWithParam<platform::CpuLevel> {
protected:
    // Walks every tag in [start, end) with one mask on this level and on C; same answers.
    void expectSameWalk(const uint8_t *data, size_t start, size_t end, uint32_t mask) {
        size_t pos = start;
        while (true) {
            uint32_t simdKind = 0;
            uint32_t refKind = 0;
            const int64_t simd = FindAt(GetParam().flags, data, pos, end, mask, &simdKind);
            const int64_t ref = FindAt(0, data, pos, end, mask, &refKind);
            ASSERT_EQ(simd, ref) << "from " << pos << " to " << end << " mask " << mask;
            ASSERT_EQ(simdKind, refKind);
            if (ref < 0) return;
            pos = static_cast<size_t>(ref) + 1;
        }
    }
};

TEST_P(FrameTagSimdTest, DenseNearTagsMatchC) {
    std::mt19937 rng(kSeed + 1);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 1));
    for (int round = 0; round < 20; ++round) {
        const Bytes bytes = DenseBytes(rng, 4096);
        for (uint32_t mask : {kNoMask, 0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) expectSameWalk(bytes.data(), 0, bytes.size(), mask);
    }
}

TEST_P(FrameTagSimdTest, EveryRangeOfASmallBufferMatchesC) {
    std::mt19937 rng(kSeed + 2);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 2));
    const Bytes bytes = DenseBytes(rng, 180);
    for (size_t start = 0; start <= bytes.size(); ++start) {
        for (size_t end = start; end <= bytes.size(); ++end) {
            for (uint32_t mask : {1u, 6u, 7u}) {
                uint32_t simdKind = 0;
                uint32_t refKind = 0;
                ASSERT_EQ(FindAt(GetParam().flags, bytes.data(), start, end, mask, &simdKind),
                          FindAt(0, bytes.data(), start, end, mask, &refKind))
                    << "start " << start << " end " << end << " mask " << mask;
                ASSERT_EQ(simdKind, refKind);
            }
        }
    }
}

// Buffers that end where a guard page begins: any read past end faults.
class GuardedPage {
public:
    GuardedPage() : m_pages(1) {}

    bool ok() const { return m_pages.base() != nullptr; }
    size_t size() const { return m_pages.page(); }
    // The last length bytes before the guard, filled from bytes.
    uint8_t *tail(const Bytes &bytes) {
        uint8_t *at = m_pages.guard() - bytes.size();
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    test::GuardPages m_pages;
};

TEST_P(FrameTagSimdTest, NeverReadsPastTheEnd) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    std::mt19937 rng(kSeed + 3);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 3));
    for (size_t length = 0; length <= 400; ++length) {
        Bytes bytes = RandomBytes(rng, length);
        RemovePairs(bytes);
        const uint8_t *none = page.tail(bytes);
        uint32_t kind = 7;
        ASSERT_EQ(FindAtLevel(GetParam().flags, none, 0, length, &kind), -1) << "length " << length;
        if (length < 8) continue;
        PlantTag(&bytes[length - 8], CSystems::kKindAudio, rng);
        const uint8_t *last = page.tail(bytes);
        for (size_t start = 0; start <= length - 8; start += 5) {
            kind = 7;
            ASSERT_EQ(FindAtLevel(GetParam().flags, last, start, length, &kind), static_cast<int64_t>(length - 8))
                << "length " << length << " start " << start;
        }
        expectSameWalk(page.tail(DenseBytes(rng, length)), 0, length, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(SimdLevels, FrameTagSimdTest, ::testing::ValuesIn(test::cpuLevels(false)), test::cpuLevelName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FrameTagSimdTest);

}  // namespace
}  // namespace kalmo
