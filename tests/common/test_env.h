// Setting and clearing environment variables and re-reading the time zone, on POSIX and on
// Windows; for tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace kalmo::test {

inline bool setEnv(const char *name, const char *value) {
#ifdef _WIN32
    return _putenv_s(name, value) == 0;
#else
    return setenv(name, value, 1) == 0;
#endif
}

inline bool unsetEnv(const char *name) {
#ifdef _WIN32
    return _putenv_s(name, "") == 0;  // an empty value removes the variable
#else
    return unsetenv(name) == 0;
#endif
}

// After TZ changed: the C library's local time follows it.
inline void rereadTimeZone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

// Runs code in time zones of its own (TZ values); the process's zone is put back at the end.
class TimeZoneScope {
public:
    TimeZoneScope() {
        const char *zone = std::getenv("TZ");
        m_hadZone = zone != nullptr;
        if (m_hadZone) m_zone = zone;
    }
    explicit TimeZoneScope(const char *zone) : TimeZoneScope() { use(zone); }
    ~TimeZoneScope() {
        if (m_hadZone) {
            setEnv("TZ", m_zone.c_str());
        } else {
            unsetEnv("TZ");
        }
        rereadTimeZone();
    }
    TimeZoneScope(const TimeZoneScope &) = delete;
    TimeZoneScope &operator=(const TimeZoneScope &) = delete;

    void use(const char *zone) {
        setEnv("TZ", zone);
        rereadTimeZone();
    }

private:
    bool m_hadZone = false;
    std::string m_zone;
};

}  // namespace kalmo::test
