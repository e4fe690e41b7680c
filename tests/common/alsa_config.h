// Points alsa-lib at a configuration made of the system one and a body of the test's own, for
// the object's lifetime; for tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/test_env.h"

namespace kalmo::test {

class AlsaConfig {
public:
    // Not usable when the system has no ALSA configuration or the file cannot be written, nor in
    // Windows builds, which have no ALSA backend (their files may still reach the Linux one's).
    AlsaConfig(const std::string &name, const std::string &body) {
#ifdef _WIN32
        (void)name;
        (void)body;
        return;
#endif
        const char *system = "/usr/share/alsa/alsa.conf";
        std::FILE *probe = std::fopen(system, "r");
        if (probe == nullptr) return;
        std::fclose(probe);
        const char *old = std::getenv("ALSA_CONFIG_PATH");
        m_hadOld = old != nullptr;
        if (m_hadOld) m_old = old;
        const std::string path = testing::TempDir() + name;
        std::FILE *file = std::fopen(path.c_str(), "w");
        if (file == nullptr) return;
        std::fprintf(file, "<%s>\n%s\n", system, body.c_str());
        std::fclose(file);
        m_set = setEnv("ALSA_CONFIG_PATH", path.c_str());
    }
    ~AlsaConfig() {
        if (!m_set) return;
        if (m_hadOld) {
            setEnv("ALSA_CONFIG_PATH", m_old.c_str());
        } else {
            unsetEnv("ALSA_CONFIG_PATH");
        }
    }
    AlsaConfig(const AlsaConfig &) = delete;
    AlsaConfig &operator=(const AlsaConfig &) = delete;

    bool usable() const { return m_set; }

private:
    bool m_set = false;
    bool m_hadOld = false;
    std::string m_old;
};

}  // namespace kalmo::test
