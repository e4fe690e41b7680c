# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers use winpthreads,
# so std::thread, std::mutex and std::condition_variable exist (the -win32 ones lack them).
# Warnings stay errors through the project's own flags (kalmo_warnings in CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KALMO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KALMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KALMO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KALMO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KALMO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KALMO_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Test programs run under Wine; test discovery happens at test time (PRE_TEST), so the build
# itself never starts one.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Windows 10 API level, no min/max macros, the lean windows.h, and a C99 printf family.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN __USE_MINGW_ANSI_STDIO=1)

# Libraries, headers and pkg-config files come from the target's trees only, never from the
# build machine: the toolchain's own, and the libavcodec that scripts/build-mingw-libav.sh built,
# when KALMO_MINGW_LIBAV_PREFIX names its install prefix. The compiler checks read this file
# again in projects of their own, which see no cache entry of ours; the environment carries the
# prefix to them, so their pass leaves the search paths as they are.
set(KALMO_MINGW_LIBAV_PREFIX "" CACHE PATH "Install prefix of libavcodec built for Windows")
if(KALMO_MINGW_LIBAV_PREFIX)
  set(ENV{KALMO_MINGW_LIBAV_PREFIX} "${KALMO_MINGW_LIBAV_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${KALMO_MINGW_TRIPLE} $ENV{KALMO_MINGW_LIBAV_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} /usr/${KALMO_MINGW_TRIPLE}/lib/pkgconfig)
if(NOT "$ENV{KALMO_MINGW_LIBAV_PREFIX}" STREQUAL "")
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{KALMO_MINGW_LIBAV_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
find_program(PKG_CONFIG_EXECUTABLE NAMES ${KALMO_MINGW_TRIPLE}-pkg-config pkg-config)
