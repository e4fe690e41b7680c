// Frame-tag finder: locates video ("<channel><kind>dcH264") and audio ("..wb") tags in stream bytes.
#include <atomic>
#include <cstring>

#include "system/frame_tag.h"
#include "system/systems.h"

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define KALMO_TAG_X86 1
#include <immintrin.h>
#else
#define KALMO_TAG_X86 0
#endif

namespace kalmo {

namespace {

constexpr size_t kTagBytes = 8;
constexpr uint32_t kAllKinds = CSystems::kKindKey | CSystems::kKindOther | CSystems::kKindAudio;

enum TagLevel : int { kLevelC = 0, kLevelSse2 = 1, kLevelAvx2 = 2 };

// A kernel searches data[pos, end) (end - pos >= 8) for a tag whose kind is in mask (non-zero),
// stores that kind in *found and returns its position, or -1.
using TagKernel = int64_t (*)(const uint8_t *data, size_t pos, size_t end, uint32_t mask, uint32_t *found);

// Kind of the tag at p (8 readable bytes), 0 when the bytes are no tag.
inline uint32_t TagKindAt(const uint8_t *p) {
    if (p[2] == 'w' && p[3] == 'b') return CSystems::kKindAudio;
    if (p[2] != 'd' || p[3] != 'c') return 0;
    if (p[0] < '0' || p[0] > 'P' || std::memcmp(p + 4, "H264", 4) != 0) return 0;
    if (p[1] == '0') return CSystems::kKindKey;
    if (p[1] == '1') return CSystems::kKindOther;
    return 0;
}

// The reference: one position at a time.
int64_t FindFrameTag_C(const uint8_t *data, size_t pos, size_t end, uint32_t mask, uint32_t *found) {
    for (; end - pos >= kTagBytes; ++pos) {
        const uint32_t kind = TagKindAt(data + pos);
        if ((kind & mask) != 0) {
            *found = kind;
            return static_cast<int64_t>(pos);
        }
    }
    return -1;
}

#if KALMO_TAG_X86

// The vector prefilter folds the two kind letters together: 'd' and 'w' agree once bits
// 0x13 are set, 'c' and 'b' once bit 0x01 is set.
constexpr char kFirstFold = 0x13;
constexpr char kFirstFolded = 'w';
constexpr char kSecondFold = 0x01;
constexpr char kSecondFolded = 'c';
static_assert(('d' | kFirstFold) == kFirstFolded && ('w' | kFirstFold) == kFirstFolded, "first letters fold");
static_assert(('b' | kSecondFold) == kSecondFolded && ('c' | kSecondFold) == kSecondFolded, "second letters fold");

// Verifies the candidate positions pos + i (bit i of bits) in ascending order.
__attribute__((noinline)) int64_t CheckCandidates(const uint8_t *data, size_t pos, uint32_t bits, uint32_t mask,
                                                  uint32_t *found) {
    while (bits != 0) {
        const size_t at = pos + static_cast<size_t>(__builtin_ctz(bits));
        const uint32_t kind = TagKindAt(data + at);
        if ((kind & mask) != 0) {
            *found = kind;
            return static_cast<int64_t>(at);
        }
        bits &= bits - 1;
    }
    return -1;
}

// Candidate pairs at bytes 2-3 of the 16 positions from p: "dc" and "wb" pass, and so do
// the rare false pairs that the two cheap tests also let through ('d' | 0x13 == 'w' | 0x13,
// 'b' | 1 == 'c': 16 of 65536 pairs), which the scalar check rejects. Reads p[2..18].
__attribute__((target("sse2"))) inline __m128i PairHits_SSE2(const uint8_t *p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3));
    const __m128i first = _mm_cmpeq_epi8(_mm_or_si128(a, _mm_set1_epi8(kFirstFold)), _mm_set1_epi8(kFirstFolded));
    const __m128i second = _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(kSecondFold)), _mm_set1_epi8(kSecondFolded));
    return _mm_and_si128(first, second);
}

// 64 positions per step (four vectors tested together) while all of them have their 8 tag
// bytes before end, then single vectors, then C.
__attribute__((target("sse2"))) int64_t FindFrameTag_SSE2(const uint8_t *data, size_t pos, size_t end, uint32_t mask,
                                                          uint32_t *found) {
    constexpr size_t kStep = 16;
    while (end - pos >= 4 * kStep + kTagBytes - 1) {
        const __m128i h0 = PairHits_SSE2(data + pos);
        const __m128i h1 = PairHits_SSE2(data + pos + kStep);
        const __m128i h2 = PairHits_SSE2(data + pos + 2 * kStep);
        const __m128i h3 = PairHits_SSE2(data + pos + 3 * kStep);
        const __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any) != 0) {
            const uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(h0)) |
                                 (static_cast<uint32_t>(_mm_movemask_epi8(h1)) << kStep);
            const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(h2)) |
                                  (static_cast<uint32_t>(_mm_movemask_epi8(h3)) << kStep);
            int64_t at = low != 0 ? CheckCandidates(data, pos, low, mask, found) : -1;
            if (at < 0 && high != 0) at = CheckCandidates(data, pos + 2 * kStep, high, mask, found);
            if (at >= 0) return at;
        }
        pos += 4 * kStep;
    }
    while (end - pos >= kStep + kTagBytes - 1) {
        const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(PairHits_SSE2(data + pos)));
        if (bits != 0) {
            const int64_t at = CheckCandidates(data, pos, bits, mask, found);
            if (at >= 0) return at;
        }
        pos += kStep;
    }
    return FindFrameTag_C(data, pos, end, mask, found);
}

// As PairHits_SSE2 for the 32 positions from p. Reads p[2..34].
__attribute__((target("avx2"))) inline __m256i PairHits_AVX2(const uint8_t *p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 3));
    const __m256i first =
        _mm256_cmpeq_epi8(_mm256_or_si256(a, _mm256_set1_epi8(kFirstFold)), _mm256_set1_epi8(kFirstFolded));
    const __m256i second =
        _mm256_cmpeq_epi8(_mm256_or_si256(b, _mm256_set1_epi8(kSecondFold)), _mm256_set1_epi8(kSecondFolded));
    return _mm256_and_si256(first, second);
}

__attribute__((target("avx2"))) inline uint32_t HitBits_AVX2(__m256i hits) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

// 128 positions per step (four vectors tested together), then single vectors, then C.
__attribute__((target("avx2"))) int64_t FindFrameTag_AVX2(const uint8_t *data, size_t pos, size_t end, uint32_t mask,
                                                          uint32_t *found) {
    constexpr size_t kStep = 32;
    while (end - pos >= 4 * kStep + kTagBytes - 1) {
        const __m256i h0 = PairHits_AVX2(data + pos);
        const __m256i h1 = PairHits_AVX2(data + pos + kStep);
        const __m256i h2 = PairHits_AVX2(data + pos + 2 * kStep);
        const __m256i h3 = PairHits_AVX2(data + pos + 3 * kStep);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
        if (!_mm256_testz_si256(any, any)) {
            const __m256i blocks[4] = {h0, h1, h2, h3};
            for (size_t i = 0; i < 4; ++i) {
                const uint32_t bits = HitBits_AVX2(blocks[i]);
                if (bits == 0) continue;
                const int64_t at = CheckCandidates(data, pos + i * kStep, bits, mask, found);
                if (at >= 0) return at;
            }
        }
        pos += 4 * kStep;
    }
    while (end - pos >= kStep + kTagBytes - 1) {
        const uint32_t bits = HitBits_AVX2(PairHits_AVX2(data + pos));
        if (bits != 0) {
            const int64_t at = CheckCandidates(data, pos, bits, mask, found);
            if (at >= 0) return at;
        }
        pos += kStep;
    }
    return FindFrameTag_C(data, pos, end, mask, found);
}

#endif  // KALMO_TAG_X86

int DetectLevel() {
#if KALMO_TAG_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kLevelAvx2;
    return kLevelSse2;
#else
    return kLevelC;
#endif
}

TagKernel KernelFor(int level) {
    switch (level) {
#if KALMO_TAG_X86
        case kLevelAvx2:
            return FindFrameTag_AVX2;
        case kLevelSse2:
            return FindFrameTag_SSE2;
#endif
        default:
            return FindFrameTag_C;
    }
}

int64_t FindWith(TagKernel kernel, const uint8_t *data, size_t start, size_t end, uint32_t *kind) {
    if (data == nullptr || end <= start || end - start < kTagBytes) return -1;
    const uint32_t mask = kind != nullptr ? (*kind & kAllKinds) : kAllKinds;
    if (mask == 0) return -1;
    uint32_t found = 0;
    const int64_t at = kernel(data, start, end, mask, &found);
    if (at >= 0 && kind != nullptr) *kind = found;
    return at;
}

}  // namespace

int FrameTagBestLevel() {
    static std::atomic<int> cached{-1};
    int level = cached.load(std::memory_order_relaxed);
    if (level < 0) {
        level = DetectLevel();
        cached.store(level, std::memory_order_relaxed);
    }
    return level;
}

int64_t FindFrameTagAtLevel(int level, const uint8_t *data, size_t start, size_t end, uint32_t *kind) {
    const int best = FrameTagBestLevel();
    return FindWith(KernelFor(level < best ? level : best), data, start, end, kind);
}

int64_t CSystems::FindFrameTag(const uint8_t *data, size_t start, size_t end, uint32_t *kind) {
    return FindWith(KernelFor(FrameTagBestLevel()), data, start, end, kind);
}

}  // namespace kalmo
