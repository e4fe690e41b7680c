// Made test data kept on disk under a key, so that a build that cannot make it (no encoder, no
// speech synthesiser) replays what another build made: a folder named by an environment
// variable, one file per key, written whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::streamgen {

// Where made data is written, and where it is read from instead of being made.
constexpr const char *kRecordDirVariable = "KALMO_H264_RECORD_DIR";
constexpr const char *kReplayDirVariable = "KALMO_H264_REPLAY_DIR";

// The variable's value; empty when it is unset or empty.
std::string DirFromEnvironment(const char *variable);

// FNV-1a, 64 bits, over every field fed to it. Numbers go in as 8 little-endian bytes and texts
// with their length first, so no two field lists give the same byte sequence.
class KeyHash {
public:
    KeyHash &bytes(const void *data, size_t length);
    KeyHash &number(int64_t value);
    KeyHash &text(const std::string &value);
    uint64_t value() const { return m_hash; }
    // 16 lowercase hex digits.
    std::string hex() const;

private:
    uint64_t m_hash = 0xcbf29ce484222325ull;
};

// Writes dir/name through a temporary file in dir and a rename (made first if missing), so a
// reader, or another writer of the same name, never sees half a file. False with *error set
// on failure.
bool StoreFile(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes,
               std::string *error);

// Reads dir/name whole; false when it cannot be read.
bool LoadFile(const std::string &dir, const std::string &name, std::vector<uint8_t> *bytes);

// Little-endian fields for the stored formats.
void PutU32(std::vector<uint8_t> &out, uint32_t value);
// Reads 4 bytes at *at and moves past them; false when fewer are left.
bool GetU32(const std::vector<uint8_t> &in, size_t *at, uint32_t *value);

}  // namespace kalmo::streamgen
