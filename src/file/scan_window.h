// ScanWindow: the bytes the reader's block scans read last, and the frame tags found in them,
// so that a scan over bytes an earlier scan read takes them from memory and searches only the
// positions no scan has searched yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/file.h"

namespace kalmo {

// Owned by one CAVFile and used on its caller's thread only (no lock, as the reader has none).
//
// Invariants: the window holds the file's bytes [start, start + length), read while the file
// had fileSize bytes, the byte of offset x at place(x), and start + length - origin is at most
// kWindowBytes + kPageBytes. Every frame tag (of any kind) at a position of [searchedFrom,
// searchedTo) is in tags, ascending, with start <= searchedFrom <= searchedTo and the 8 bytes
// of each searched position inside the window. Bytes a later read brings are the file's bytes
// too, so what the window holds stays true until the file changes: a scan of a file whose size
// differs from fileSize empties it, and so does Reset (open, close).
class ScanWindow {
public:
    // Room for the blocks of many forward scans, so that keeping the bytes of a block that
    // reaches past the end (moving them to the front) is rare.
    static constexpr size_t kWindowBytes = 16 * size_t{81920};
    // What a forward scan reads ahead at a time: small enough that the bytes are still in the
    // processor's cache when the scan searches them.
    static constexpr size_t kReadAheadBytes = 3 * size_t{81920};
    // The byte of file offset x lies at an address that is x modulo kPageBytes: the system's
    // copy from its file cache runs several times slower on some processors when the target
    // lies a few bytes past the source's place in its page.
    static constexpr size_t kPageBytes = 4096;

    // What Load made of a block.
    struct Block {
        const uint8_t *bytes = nullptr;  // the block; null when the file ended inside it
        int64_t readEnd = 0;             // end of the bytes available from the block's start:
                                         // where a plain read of the block would leave the stream
    };

    // Forgets every byte and tag (a file opened or closed).
    void Reset();

    // The block [at, at + length) of a file of fileSize bytes (length at most kWindowBytes, at
    // >= 0). Bytes the window holds are taken from it; the rest are read from stream (its position
    // moves). With readAhead, for a block that goes on from the window, the read goes on as far
    // as the window has room, so the next forward scans find their bytes here. A file of another
    // size than the window's empties it first.
    Block Load(platform::File &stream, int64_t at, size_t length, int64_t fileSize, bool readAhead);

    // The first position p with from <= p and p + 8 <= end holding a tag of a kind in mask, its
    // kind in *kind; -1 when there is none. [from, end) lies in the block just loaded.
    int64_t FindTag(int64_t from, int64_t end, uint32_t mask, uint32_t *kind);

    // The window's bytes [at, at + length) when it holds all of them, else null.
    const uint8_t *Bytes(int64_t at, size_t length) const;

private:
    struct Tag {
        int64_t at;
        uint32_t kind;
    };

    int64_t windowEnd() const { return m_start + static_cast<int64_t>(m_length); }
    // Where the byte of file offset x is kept.
    uint8_t *place(int64_t x) { return m_base + (x - m_origin); }
    const uint8_t *place(int64_t x) const { return m_base + (x - m_origin); }
    // Starts the window afresh at offset, empty.
    void restart(int64_t offset);
    // Moves the bytes from offset on to the buffer's front, dropping what lies before.
    void dropBefore(int64_t offset);

    std::vector<uint8_t> m_bytes;  // kWindowBytes and two pages once the first block is loaded
    uint8_t *m_base = nullptr;     // the first page boundary in m_bytes
    int64_t m_origin = 0;          // m_start rounded down to a page: the file offset at m_base
    int64_t m_start = 0;
    size_t m_length = 0;
    int64_t m_fileSize = -1;
    std::vector<Tag> m_tags;
    int64_t m_searchedFrom = 0;
    int64_t m_searchedTo = 0;
};

}  // namespace kalmo
