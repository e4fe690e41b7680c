// The store of made test data: keys, whole-file writes and reads.
#include "streamgen/replay_store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kalmo::streamgen {
namespace {

// Turns a list of fields into a 64-bit key and keeps one byte vector per name in a folder. KeyHash
// sends numbers and texts through bytes() into one running state, so the order of the calls is
// part of the key. StoreFile fills a temporary file and renames it to the name that LoadFile
// opens, while PutU32 and GetU32 give callers the integers for the contents.
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

std::filesystem::path pathOf(const std::string &dir, const std::string &name) {
    return std::filesystem::u8path(dir) / std::filesystem::u8path(name);
}

int processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Unique among the writers of this process (the counter) and of other processes (the id).
std::string temporaryName(const std::string &name) {
    static std::atomic<uint64_t> counter{0};
    // Thread hashes can coincide, above all after the modulo, so the counter is what keeps two
    // names in one process apart.
    const size_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
    return name + ".tmp." + std::to_string(processId()) + "." + std::to_string(thread % 1000000) + "." +
           std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string DirFromEnvironment(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string();
}

KeyHash &KeyHash::bytes(const void *data, size_t length) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < length; ++i) {
        // XOR before multiply is the FNV-1a order; swapping the two changes the keys, and files
        // stored under the old ones are no longer found.
        m_hash ^= p[i];
        m_hash *= kFnvPrime;
    }
    return *this;
}

KeyHash &KeyHash::number(int64_t value) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return bytes(le, sizeof le);
}

KeyHash &KeyHash::text(const std::string &value) {
    // Without the length, "ab" then "c" would hash like "a" then "bc".
    number(static_cast<int64_t>(value.size()));
    return bytes(value.data(), value.size());
}

std::string KeyHash::hex() const {
    // Sixteen digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(m_hash));
    return text;
}

bool StoreFile(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes,
               std::string *error) {
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::u8path(dir), code);
    if (code) {
        *error = "cannot make " + dir + ": " + code.message();
        return false;
    }
    // Same folder as the target, so the rename stays within one file system.
    const std::filesystem::path temporary = pathOf(dir, temporaryName(name));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a late write error such as a full disk shows in the test
        // below.
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, code);
            *error = "cannot write " + temporary.u8string();
            return false;
        }
    }
    // Replaces a file already stored under this name.
    std::filesystem::rename(temporary, pathOf(dir, name), code);
    if (code) {
        *error = "cannot rename " + temporary.u8string() + " to " + name + ": " + code.message();
        std::filesystem::remove(temporary, code);
        return false;
    }
    return true;
}

bool LoadFile(const std::string &dir, const std::string &name, std::vector<uint8_t> *bytes) {
    std::ifstream in(pathOf(dir, name), std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void PutU32(std::vector<uint8_t> &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool GetU32(const std::vector<uint8_t> &in, size_t *at, uint32_t *value) {
    // Subtracting instead of adding 4 to *at avoids wraparound; on failure *at and *value stay as
    // they were.
    if (*at > in.size() || in.size() - *at < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= uint32_t{in[*at + i]} << (8 * i);
    *at += 4;
    return true;
}

}  // namespace kalmo::streamgen
