/* A client of the installed library: the headers from include/kalmo/, linked with -lkalmo only.
 * Compiled as C99 and as C++17. Exits 0 when the library answers as expected, else prints why. */
#include <stdio.h>
#include <string.h>

#include "kalmo.h"
#include "kalmo_host.h"

#ifndef KALMO_EXPECTED_VERSION
#error "KALMO_EXPECTED_VERSION: the version the package was installed as"
#endif

/* Walks one client session through the C interface: it checks the version, makes a host window and
   reads it back, opens a decoder, starts it on that window and closes it, then destroys the
   window. Each stage uses what the one before it made, so the first failure ends the run and
   leaves open handles to the process exit. */
int main(void) {
    static uint8_t bgra[64 * 48 * 4];
    const char *version = KALMO_GetDecoderSDKVersion();
    KALMO_HWND window;
    KALMO_HANDLE decoder;
    const int32_t channels[1] = {0};
    int32_t w = 0, h = 0;
    uint32_t status;

    if (version == NULL || strcmp(version, KALMO_EXPECTED_VERSION) != 0) {
        printf("version %s, expected %s\n", version != NULL ? version : "(null)", KALMO_EXPECTED_VERSION);
        return 1;
    }
    window = kalmo_host_create_window(10, 20, 64, 48, 1);
    if (window == NULL) {
        printf("no window\n");
        return 1;
    }
    status = kalmo_host_read_window(window, bgra, sizeof bgra, &w, &h);
    /* No decoder exists yet, so the expected 0x20, 0x20, 0x20, 0xFF is the window's own starting
       fill. */
    if (status != KALMO_OK || w != 64 || h != 48 || bgra[0] != 0x20 || bgra[1] != 0x20 || bgra[2] != 0x20 ||
        bgra[3] != 0xFF) {
        printf("read back: status 0x%08x, %dx%d, first pixel %u,%u,%u,%u\n", (unsigned)status, (int)w, (int)h,
               bgra[0], bgra[1], bgra[2], bgra[3]);
        return 1;
    }
    decoder = KALMO_OpenDecoder(0x1000203u, 0, 0, 0);
    /* The chain stops at its first failure, so a NULL decoder is never started or closed here. */
    if (decoder == NULL || KALMO_StartPlay(decoder, &window, 1, channels, 1, 0) != KALMO_OK ||
        KALMO_CloseDecoder(decoder) != KALMO_OK) {
        printf("the decoder did not open, start on the window and close\n");
        return 1;
    }
    if (kalmo_host_destroy_window(window) != KALMO_OK || KALMO_CloseDecoder(NULL) != KALMO_ERR_BAD_ARGUMENT) {
        printf("the window did not go, or a null handle was taken\n");
        return 1;
    }
    printf("libkalmo %s answered\n", version);
    return 0;
}
