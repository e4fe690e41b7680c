// Writes a starting corpus for fuzz_recording: headers of both layouts (and cut ones) over
// small synthetic streams from the stream generator, each file shape, and programs that call
// every reader operation, as fuzz_recording_format.h lays them out.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_recording_format.h"
#include "streamgen/stream_writer.h"

namespace fr = kalmo::fuzzrecording;
namespace sg = kalmo::streamgen;

namespace {

using Bytes = std::vector<uint8_t>;

// One step of a reader program. input() stores it as 6 bytes: op, arg, then value with the low
// byte first.
struct Op {
    uint8_t op, arg;
    uint32_t value;
};

// Every operation once or more, with offsets of each form.
const std::vector<Op> kEveryOp = {
    {fr::kOpOpen, 0, 0},
    {fr::kOpGetTimes, 1, 0},
    {fr::kOpLengths, 0, 0},
    {fr::kOpFindKeyForward, 0, 0},
    {fr::kOpRead, 0, 1000},
    {fr::kOpFindKeyBackward, 0, 0},
    {fr::kOpSeek, 0x10, 200000},           // origin 0, inside the file
    {fr::kOpFindKeyBackward, 0, 0},
    {fr::kOpSeek, 0x30, 2},                // origin 0 at a block edge
    {fr::kOpBlockScan, 3, 0},
    {fr::kOpBlockScan, 4 | 8, 0},
    {fr::kOpSeek, 0x21, 5000},             // origin 1
    {fr::kOpSkip, 1, 300},                 // backward
    {fr::kOpSkip, 0, 90000},
    {fr::kOpFrameIndex, 0, 7},
    {fr::kOpFrameIndex, 1, 2},
    {fr::kOpKeyFrameTime, 2, 0},
    {fr::kOpKeyFrameTime, 1, 0},
    {fr::kOpSeekToTime, 1, 600},
    {fr::kOpSeekToTime, 2, 900},
    {fr::kOpProbe, 50, 0},
    {fr::kOpFirstKeyFrame, 0x60, 3},
    {fr::kOpFirstKeyFrame, 0x10, 12345},
    {fr::kOpSetExpected, 3, 0},
    {fr::kOpSeek, 0x22, 100},              // origin 2
    {fr::kOpLengths, 0, 0},
    {fr::kOpClose, 0, 0},
    {fr::kOpSetExpected, 1, 0},            // deferred
    {fr::kOpOpen, 0, 0},
    {fr::kOpSetExpected, 4, 70000},
    {fr::kOpOpen, 1, 0},                   // a reader fault
    {fr::kOpOpen, 2, 0},                   // a scan fault only
};

// The scans from the edges' origins: the probe and the block scans from 512, the first-key-frame
// scan from 0, with few frames asked of the probe so that a wrong jump shows in the mask.
const std::vector<Op> kFromTheEdges = {
    {fr::kOpOpen, 0, 0},
    {fr::kOpSeek, 0x30, 0},       // 512
    {fr::kOpProbe, 2, 0},
    {fr::kOpProbe, 3, 0},
    {fr::kOpProbe, 50, 0},
    {fr::kOpFindKeyForward, 0, 0},
    {fr::kOpSeek, 0x30, 0},
    {fr::kOpBlockScan, 7, 0},
    {fr::kOpKeyFrameTime, 2, 0},
    {fr::kOpFirstKeyFrame, 0x60, 0},  // 0
    {fr::kOpFirstKeyFrame, 0x60, 1},
    {fr::kOpSeek, 0x30, 3},
    {fr::kOpFindKeyBackward, 0, 0},
    {fr::kOpFrameIndex, 0, 3},
    {fr::kOpSeek, 0x30, 1},
    {fr::kOpProbe, 2, 0},
};

Bytes smallStream(uint64_t seed, uint32_t channels) {
    sg::SyntheticOptions options;
    options.frames = 40;
    options.channels = channels;
    options.seed = seed;
    options.gop = 6;
    options.minPicture = 16;
    options.maxPicture = 500;
    options.maxExtension = 8;
    options.maxGarbage = 5;
    options.audioEvery = 2;
    Bytes stream;
    sg::makeSyntheticStream(options, stream);
    return stream;
}

// Fills a 512-byte header that is zero except for the fields set here. The two 6-byte times lie
// back to back at 37..42 and 43..48, so changing the length of one would run into the other.
Bytes descriptionHeader(uint8_t entries, bool pal) {
    Bytes header(512, 0);
    const uint8_t start[6] = {26, 5, 1, 10, 0, 0};
    const uint8_t end[6] = {26, 5, 1, 11, 0, 0};
    std::memcpy(&header[37], start, 6);
    std::memcpy(&header[43], end, 6);
    // The flag is a number here, 1 for PAL, while deviceHeader() writes a character and gives PAL
    // '0'. The two forms must not be swapped.
    header[53] = pal ? 1 : 0;
    // Entries are 40 bytes apart from offset 100, and i stops at 4 whatever the caller asks for.
    // With entries = 4 the first bytes land at 100, 140, 180 and 220; with 0 the table stays zero.
    for (uint8_t i = 0; i < 4 && i < entries; ++i) {
        // The entry's first byte counts from 1, so a used entry differs from an untouched,
        // all-zero one.
        header[100 + 40 * i] = static_cast<uint8_t>(i + 1);
        header[101 + 40 * i] = 25;
    }
    const uint8_t region[5] = {0xAB, 1, 2, 3, 4};
    std::memcpy(&header[16], region, 5);
    return header;
}

// Only two bytes differ from zero: the interval index, stored as a number, and the video standard,
// stored as a character.
Bytes deviceHeader(uint8_t intervalIndex, bool pal) {
    Bytes header(512, 0);
    header[132] = intervalIndex;
    header[136] = pal ? '0' : '1';
    return header;
}

// A full-form key frame head (2026-05-01 10:mm:ss) in the body, for the date-time seeks.
void appendTimedKey(Bytes &body, uint32_t seconds) {
    auto head = sg::videoHeader('0', true, 0, 0, seconds);
    // Packs two decimal digits into one byte, tens in the high half: 57 becomes 0x57. It holds for
    // values up to 99, which the remainders by 60 below keep to.
    auto bcd = [](uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
    head[8] = 0x05;
    head[9] = 0x26;
    head[10] = bcd(seconds % 60);
    head[11] = bcd(seconds / 60 % 60);
    head[12] = 0x10;
    head[13] = 0x01;
    head[14] = 0x10;
    body.insert(body.end(), head.begin(), head.end());
    // Forty filler bytes follow each head, so successive timed heads in the body do not touch.
    body.insert(body.end(), 40, 0x80);
}

// Joins the parts in a fixed order: four leading bytes, the program, the header, the body. With
// the 32 steps of kEveryOp the header starts at 4 + 32 * 6 = 196, and a 512-byte header puts the
// body at 708.
Bytes input(uint8_t shape, uint8_t headerArgument, uint8_t layout, const std::vector<Op> &ops,
            const Bytes &header, const Bytes &body) {
    Bytes out;
    // The count is stored less one, so a byte covers 1 to 256 steps: 32 steps give 31. ops must
    // not be empty, since 0 would wrap to 255 and announce 256 steps.
    out.push_back(static_cast<uint8_t>(ops.size() - 1));
    out.push_back(shape);
    out.push_back(headerArgument);
    out.push_back(layout);
    for (const Op &op : ops) {
        out.push_back(op.op);
        out.push_back(op.arg);
        // The low byte goes first whatever the host's byte order: 200000, or 0x30D40, becomes 40
        // 0D 03 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(op.value >> (8 * i)));
    }
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Packs the fields into one byte; the shift binds tighter than the |. Nothing is masked, so a
// value too wide for its field would spill into the next one.
uint8_t layoutOf(uint32_t body, uint32_t heads, bool randomYears) {
    return static_cast<uint8_t>(body | heads << fr::kLayoutHeadsShift | (randomYears ? fr::kLayoutRandomYears : 0));
}

// Works like layoutOf() and has the same limit: size, header and density must each fit their
// field, or they change a neighbour or are lost in the cast to a byte.
uint8_t shapeOf(uint32_t size, uint32_t header, uint32_t density, bool rising, bool shortHeads) {
    return static_cast<uint8_t>(size | header << fr::kShapeHeaderShift | density << fr::kShapeDensityShift |
                                (rising ? fr::kShapeRisingTimes : 0) | (shortHeads ? fr::kShapeShortHeads : 0));
}

bool writeSeed(const std::string &dir, const std::string &name, const Bytes &bytes) {
    const std::string path = dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed before ok is looked at, so a short write does not leak it, and a failed
    // final flush also counts as failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_recording_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    Bytes timed = smallStream(7, 2);
    // Adds 20 timed heads behind the synthetic frames, for seconds 0, 3, 6 up to 57. As s stays
    // below 60, the minute byte is 0 in all of them.
    for (uint32_t s = 0; s < 60; s += 3) appendTimedKey(timed, s);
    // ops points at a namespace-level program that outlives the table. Rows that leave it out run
    // kEveryOp, and the edge rows name kFromTheEdges instead.
    struct Seed {
        const char *name;
        uint8_t shape, headerArgument, layout;
        Bytes header, body;
        const std::vector<Op> *ops = &kEveryOp;
    };
    // Device model rows 16..19 are of stream type 0x1000201 (date-time seeks), 12 of 0x1000104
    // (the probe), 0 of 0x1000101.
    const uint8_t everywhere = layoutOf(fr::kBodyEverywhere, fr::kHeadsMixed, false);
    // Each row holds its own copies of header and body, so the rows sharing timed do not affect
    // one another. Rows with an empty body rely on the shape and layout bytes alone to describe
    // their content.
    const Seed seeds[] = {
        {"description-raw", shapeOf(0, fr::kHeaderDescription, 0, false, false), 0, everywhere,
         descriptionHeader(2, true), smallStream(1, 2)},
        {"description-1m", shapeOf(2, fr::kHeaderDescription, 2, true, false), 0, everywhere,
         descriptionHeader(4, false), smallStream(2, 4)},
        {"description-3m", shapeOf(3, fr::kHeaderRaw, 1, false, true), 0,
         layoutOf(fr::kBodySparse, fr::kHeadsAnywhere, false), descriptionHeader(1, true), smallStream(3, 1)},
        // Quiet files: only heads at the edges of the block scan, the first-key-frame reads and
        // the probe's blocks, so the head cut by an edge is the first one a scan meets.
        {"edges-block", shapeOf(2, fr::kHeaderDescription, 2, false, false), 0,
         layoutOf(fr::kBodyNone, fr::kHeadsBlockEdges512, false), descriptionHeader(2, true), Bytes(), &kFromTheEdges},
        {"edges-block0", shapeOf(1, fr::kHeaderDescription, 2, false, true), 0,
         layoutOf(fr::kBodyFront, fr::kHeadsBlockEdges0, false), descriptionHeader(3, true), smallStream(6, 1),
         &kFromTheEdges},
        {"edges-first", shapeOf(1, fr::kHeaderRaw, 3, false, false), 0,
         layoutOf(fr::kBodyNone, fr::kHeadsFirstKeyEdges, false), descriptionHeader(1, false), Bytes(), &kFromTheEdges},
        {"edges-probe", shapeOf(1, fr::kHeaderDevice, 2, false, false), 12,
         layoutOf(fr::kBodyNone, fr::kHeadsProbeEdges, false), deviceHeader(1, true), Bytes(), &kFromTheEdges},
        {"empty-3m", shapeOf(3, fr::kHeaderDescription, 0, false, false), 0,
         layoutOf(fr::kBodyNone, fr::kHeadsMixed, false), descriptionHeader(0, true), Bytes()},
        {"device-timed", shapeOf(1, fr::kHeaderDevice, 2, true, true), 16, everywhere, deviceHeader(0, true), timed},
        {"device-timed-1m", shapeOf(2, fr::kHeaderDevice, 3, true, false), 17,
         layoutOf(fr::kBodySparse, fr::kHeadsMixed, false), deviceHeader(3, false), timed},
        {"device-years", shapeOf(2, fr::kHeaderDevice, 2, false, false), 18,
         layoutOf(fr::kBodyNone, fr::kHeadsAnywhere, true), deviceHeader(0, true), Bytes()},
        {"device-probe", shapeOf(1, fr::kHeaderDevice, 1, false, false), 12, everywhere, deviceHeader(1, true),
         smallStream(4, 4)},
        {"device-raw", shapeOf(0, fr::kHeaderDevice, 0, false, false), 0, everywhere, deviceHeader(7, true),
         smallStream(5, 1)},
        {"short", shapeOf(0, fr::kHeaderShort, 0, false, false), 0, everywhere, descriptionHeader(1, true),
         Bytes(100, 0x30)},
    };
    int written = 0;
    // The row's name becomes the file name, so names must be unique or a later seed would
    // overwrite an earlier one. The first failed write ends the run and keeps the files already
    // written.
    for (const Seed &seed : seeds) {
        const Bytes bytes = input(seed.shape, seed.headerArgument, seed.layout, *seed.ops, seed.header, seed.body);
        if (!writeSeed(dir, seed.name, bytes)) {
            std::fprintf(stderr, "fuzz_recording_seeds: cannot write into %s\n", dir.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("fuzz_recording_seeds: %d seeds in %s\n", written, dir.c_str());
    return 0;
}
