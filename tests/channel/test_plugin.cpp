// A small plug-in library for the CMpeg4Plugin tests: built twice, with and without its entry.
#include <cstdint>

#ifdef _WIN32
#define KALMO_TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define KALMO_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifdef KALMO_TEST_PLUGIN_WITH_ENTRY
// Never called by the library; the signature is the plug-in's business.
KALMO_TEST_EXPORT int decore(void *, int32_t, void *, void *) { return 0; }
#else
// Some export, so the library is a valid plug-in file that merely lacks the entry.
KALMO_TEST_EXPORT int kalmo_test_plugin_version() { return 1; }
#endif
