// Setting and clearing environment variables and re-reading the time zone, on POSIX and on
// Windows; for tests.
#pragma once

#include <cstdlib>
#include <ctime>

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

}  // namespace kalmo::test
