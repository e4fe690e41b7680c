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

// Sets (value not null) or clears a variable for the object's life, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : m_name(name) {
        const char *old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had) m_old = old;
        if (value != nullptr) {
            setEnv(name, value);
        } else {
            unsetEnv(name);
        }
    }
    ~ScopedEnv() {
        if (m_had) {
            setEnv(m_name.c_str(), m_old.c_str());
        } else {
            unsetEnv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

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
