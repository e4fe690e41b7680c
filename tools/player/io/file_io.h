// Whole-file reads with a size limit, and writes that appear at once (temporary file, then rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

// The largest input file the player reads into memory.
constexpr size_t kMaxInputFileBytes = size_t{1} << 30;

// All of path into *out. False with "cannot open 'F': <strerror>", "cannot read 'F': ..." or
// "'F' is larger than N bytes" in *error (when not null).
bool readWholeFile(const std::string &path, size_t maxBytes, std::vector<uint8_t> *out, std::string *error);

// Writes path + ".tmp", then renames it to path, so a reader sees the old file or the whole new
// one. On failure the temporary file is removed and *error says "cannot write 'F': <strerror>".
// Two writers of one path at a time would share the temporary file: callers name files apart.
bool writeFileAtomically(const std::string &path, const uint8_t *data, size_t size, std::string *error);
bool writeFileAtomically(const std::string &path, const std::string &text, std::string *error);

// Makes dir (and its parents) when missing, then proves it writable by creating and removing a
// file in it. False with "cannot write to 'DIR': <reason>"; the player checks --out so before
// anything else.
bool prepareOutputDir(const std::string &dir, std::string *error);

// Sets *error when it is not null; always false, for "return fail(error, ...)".
bool fail(std::string *error, const std::string &message);

}  // namespace kalmo::player
