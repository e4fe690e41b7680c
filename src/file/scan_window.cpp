// ScanWindow: the block scans' window of bytes already read and of the frame tags found in it.
#include "file/scan_window.h"

#include <algorithm>
#include <cstring>

#include "system/frame_tag.h"
#include "system/systems.h"

namespace kalmo {

namespace {

// Searches always look for all these kinds, so a tag kept for one mask also answers a later call
// with another.
constexpr uint32_t kAllKinds = CSystems::kKindKey | CSystems::kKindOther | CSystems::kKindAudio;

}  // namespace

// A size of -1 matches no real file size, so the next Load starts a fresh window. The buffer
// itself is kept.
void ScanWindow::Reset() {
    m_fileSize = -1;
    restart(0);
}

// The origin is the page boundary at or below offset, which makes file pages line up with memory
// pages in the buffer.
void ScanWindow::restart(int64_t offset) {
    m_origin = offset - offset % static_cast<int64_t>(kPageBytes);
    m_start = offset;
    m_length = 0;
    m_tags.clear();
    m_searchedFrom = offset;
    m_searchedTo = offset;
}

// offset must lie between m_start and windowEnd(), or the length to move would be negative.
void ScanWindow::dropBefore(int64_t offset) {
    const int64_t end = windowEnd();
    const int64_t origin = offset - offset % static_cast<int64_t>(kPageBytes);
    // This must run before m_origin changes, because place() still maps by the old origin. The two
    // ranges may overlap.
    std::memmove(m_base + (offset - origin), place(offset), static_cast<size_t>(end - offset));
    m_origin = origin;
    m_start = offset;
    m_length = static_cast<size_t>(end - offset);
    m_tags.erase(m_tags.begin(), std::lower_bound(m_tags.begin(), m_tags.end(), offset,
                                                  [](const Tag &t, int64_t at) { return t.at < at; }));
    // If every searched position was dropped, the searched range becomes empty at offset.
    m_searchedFrom = std::max(m_searchedFrom, offset);
    m_searchedTo = std::max(m_searchedTo, m_searchedFrom);
}

ScanWindow::Block ScanWindow::Load(platform::File &stream, int64_t at, size_t length, int64_t fileSize,
                                   bool readAhead) {
    constexpr int64_t kRoom = static_cast<int64_t>(kWindowBytes + kPageBytes);
    if (m_bytes.empty()) {
        // Aligning m_base can use up almost one page, and the second spare page holds a start that
        // lies inside a page.
        m_bytes.resize(kWindowBytes + 2 * kPageBytes);
        const auto address = reinterpret_cast<uintptr_t>(m_bytes.data());
        m_base = m_bytes.data() + (kPageBytes - address % kPageBytes) % kPageBytes;
    }
    const int64_t end = at + static_cast<int64_t>(length);
    // Reading ahead pays only where scans go on from the window; a block elsewhere is read alone.
    bool goesOn = true;
    if (fileSize != m_fileSize || at < m_start || at > windowEnd()) {
        m_fileSize = fileSize;
        restart(at);
        goesOn = false;
    }
    if (end > windowEnd()) {
        // After the drop, at lies in the first page, so a block of up to kWindowBytes fits.
        if (end - m_origin > kRoom) dropBefore(at);
        const int64_t from = windowEnd();
        const size_t room = static_cast<size_t>(kRoom - (from - m_origin));
        const size_t needed = static_cast<size_t>(end - from);
        const size_t want = readAhead && goesOn ? std::min(room, std::max(needed, kReadAheadBytes)) : needed;
        size_t got = 0;
        // A failed seek counts as zero bytes read.
        if (stream.seek(from, platform::File::Origin::Begin)) got = stream.read(place(from), want);
        m_length += got;
    }
    Block block;
    // With at 1000, length 500 and a window ending at 1200, readEnd is 1200 and bytes stays unset.
    block.readEnd = std::min(end, windowEnd());
    if (block.readEnd == end) block.bytes = place(at);
    return block;
}

int64_t ScanWindow::FindTag(int64_t from, int64_t end, uint32_t mask, uint32_t *kind) {
    mask &= kAllKinds;
    const int64_t last = end - static_cast<int64_t>(kFrameTagBytes);  // the last position with 8 bytes
    if (mask == 0 || last < from) return -1;
    // The searched range must stay free of gaps, so a start outside it forgets the known tags.
    if (from < m_searchedFrom || from > m_searchedTo) {
        m_tags.clear();
        m_searchedFrom = from;
        m_searchedTo = from;
    }
    // Positions searched before: their tags are known.
    auto it = std::lower_bound(m_tags.begin(), m_tags.end(), from, [](const Tag &t, int64_t at) { return t.at < at; });
    for (; it != m_tags.end(); ++it) {
        if (it->at > last) return -1;
        if ((it->kind & mask) != 0) {
            *kind = it->kind;
            return it->at;
        }
    }
    // Then the positions no scan has searched, in order; every tag met is kept.
    while (m_searchedTo <= last) {
        uint32_t found = kAllKinds;
        const int64_t at = CSystems::FindFrameTag(m_base, static_cast<size_t>(m_searchedTo - m_origin),
                                                  static_cast<size_t>(end - m_origin), &found);
        if (at < 0) {
            // With end 100 and 8-byte tags, last is 92 and the search resumes at 93 once a later
            // call brings a larger end.
            m_searchedTo = last + 1;
            return -1;
        }
        const int64_t position = m_origin + at;
        m_tags.push_back({position, found});
        // Moving on before the return keeps this tag from being added twice.
        m_searchedTo = position + 1;
        if ((found & mask) != 0) {
            *kind = found;
            return position;
        }
    }
    return -1;
}

// Nothing is read here, and a later Load may move or overwrite the bytes returned.
const uint8_t *ScanWindow::Bytes(int64_t at, size_t length) const {
    if (at < m_start || at + static_cast<int64_t>(length) > windowEnd()) return nullptr;
    return place(at);
}

}  // namespace kalmo
