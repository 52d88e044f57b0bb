# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross-building for arm64 with Debian's cross toolchain and multiarch packages:
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libglib2.0-dev:arm64 libgsoap-dev:arm64 \
#       qemu-user-static            (scripts/setup.sh --for cross does this)
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# Libraries and pkg-config files come from /usr/lib/aarch64-linux-gnu; programs that run
# during the build (gdbus-codegen, soapcpp2) are the build machine's. ctest runs the
# target's programs, test discovery included, under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps both architectures under /: search the arm64 folders for libraries and
# packages, the build machine's for programs.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(WSA_QEMU_AARCH64 qemu-aarch64-static)
if(WSA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WSA_QEMU_AARCH64})
endif()
