# Cross build for 64-bit ARM (Raspberry Pi 3, 4 and 5 with a 64-bit system)
# with Debian's cross toolchain (crossbuild-essential-arm64) and the :arm64
# development packages installed beside the native ones (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and CMake packages are found in /usr/lib/aarch64-linux-gnu by the
# architecture above; headers are shared; pkg-config reads the arm64 files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Test binaries are listed and run through qemu-user when it is installed.
find_program(TOVO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TOVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVO_QEMU_AARCH64})
endif()
