// A temporary folder per test for the player's file pieces, and whole-file reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/test_files.h"

namespace kalmo::test {

// Gives each test a fresh folder and removes the whole tree afterwards, with helpers to build
// paths in it, look for files and move whole files as bytes. gtest runs SetUp before and TearDown
// after each test body.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = makeTempDir("player_io_");
        // A fatal failure here makes gtest skip the test body, so path() is not used with an empty
        // folder name.
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { removeTree(m_dir); }

    std::string path(const std::string &name) const { return m_dir + "/" + name; }

    static bool exists(const std::string &file) { return std::ifstream(file).good(); }

    static std::vector<uint8_t> bytesOf(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static void put(const std::string &file, const std::vector<uint8_t> &bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << file;
    }

    std::string m_dir;
};

}  // namespace kalmo::test
