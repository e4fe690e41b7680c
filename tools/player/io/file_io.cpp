// Whole-file reads and temporary-file-then-rename writes.
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace kalmo::player {

namespace {

// Moves whole files between disk and memory and reports failure as false plus a readable reason.
// readWholeFile collects pieces under a byte limit, writeFileAtomically fills a neighbouring file
// and renames it over the target, and prepareOutputDir tests a folder by really writing to it.
// Messages go through fail, and errno is copied first wherever another call could change it before
// it is used.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

std::string quoted(const std::string &path) { return "'" + path + "'"; }

}  // namespace

bool fail(std::string *error, const std::string &message) {
    if (error != nullptr) *error = message;
    return false;
}

bool readWholeFile(const std::string &path, size_t maxBytes, std::vector<uint8_t> *out, std::string *error) {
    if (out == nullptr) return fail(error, "no buffer for " + quoted(path));
    // Emptied first, so each failure from here on leaves the caller with no partial data.
    out->clear();
    std::FILE *raw = std::fopen(path.c_str(), "rb");
    if (raw == nullptr) return fail(error, "cannot open " + quoted(path) + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, FileCloser> file(raw);
    // Read in pieces rather than trusting a size from the file system: pipes and growing files
    // have none, and the limit must hold either way.
    uint8_t piece[65536];
    for (;;) {
        const size_t n = std::fread(piece, 1, sizeof piece, file.get());
        // The size never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 100000,
        // a first piece of 65536 leaves room for 34464; a file of exactly the limit is accepted.
        if (n > maxBytes - out->size()) {
            out->clear();
            return fail(error, quoted(path) + " is larger than " + std::to_string(maxBytes) + " bytes");
        }
        out->insert(out->end(), piece, piece + n);
        // A short count means either the end or an error; ferror below tells them apart.
        if (n < sizeof piece) break;
    }
    if (std::ferror(file.get())) {
        const int code = errno;
        out->clear();
        return fail(error, "cannot read " + quoted(path) + ": " + std::strerror(code));
    }
    return true;
}

bool writeFileAtomically(const std::string &path, const uint8_t *data, size_t size, std::string *error) {
    // Kept in the target's own folder so that the rename need not cross file systems.
    const std::string temporary = path + ".tmp";
    auto failed = [&](const std::string &reason) {
        // The reason is already a finished string, so this call may change errno. When there is no
        // temporary file it fails unnoticed.
        std::remove(temporary.c_str());
        return fail(error, "cannot write " + quoted(path) + ": " + reason);
    };
    if (data == nullptr && size != 0) return failed(std::strerror(EINVAL));
    std::FILE *file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return failed(std::strerror(errno));
    // An empty file needs no fwrite, which also lets data be null when size is 0.
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    const int writeCode = errno;
    // Closing flushes what is still buffered, so a full disk may show up only here; the rename has
    // to wait for it.
    const bool closed = std::fclose(file) == 0;
    if (!written) return failed(std::strerror(writeCode));
    if (!closed) return failed(std::strerror(errno));
    // std::filesystem::rename replaces an existing file on every system (rename(2) on POSIX).
    std::error_code code;
    std::filesystem::rename(std::filesystem::u8path(temporary), std::filesystem::u8path(path), code);
    if (code) return failed(code.message());
    return true;
}

bool writeFileAtomically(const std::string &path, const std::string &text, std::string *error) {
    return writeFileAtomically(path, reinterpret_cast<const uint8_t *>(text.data()), text.size(), error);
}

bool prepareOutputDir(const std::string &dir, std::string *error) {
    const std::string shown = quoted(dir);
    if (dir.empty()) return fail(error, "cannot write to " + shown + ": no folder named");
    std::error_code code;
    const std::filesystem::path path = std::filesystem::u8path(dir);
    std::filesystem::create_directories(path, code);
    // create_directories also returns false for a folder that already exists, so the error code is
    // tested instead.
    if (code) return fail(error, "cannot write to " + shown + ": " + code.message());
    if (!std::filesystem::is_directory(path, code)) return fail(error, "cannot write to " + shown + ": not a folder");
    const std::string probe = dir + "/.kalmo-play-probe";
    std::FILE *file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) return fail(error, "cannot write to " + shown + ": " + std::strerror(errno));
    const bool closed = std::fclose(file) == 0;
    const int closeCode = errno;
    // Removed before the close result is examined, so a failed close leaves no probe file behind.
    std::remove(probe.c_str());
    if (!closed) return fail(error, "cannot write to " + shown + ": " + std::strerror(closeCode));
    return true;
}

}  // namespace kalmo::player
