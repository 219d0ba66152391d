# Cross toolchain for vexa-core on the router: Linux aarch64 with Debian's
# g++-aarch64-linux-gnu and the :arm64 development packages (multiarch).
#
# Debian's multiarch layout is the sysroot: the :arm64 packages put their
# libraries in /usr/lib/aarch64-linux-gnu and their architecture-specific
# headers in /usr/include/aarch64-linux-gnu, which the cross compiler searches
# before /usr/include. /usr/include itself holds only headers that are the
# same for every architecture (those of Multi-Arch packages are identical by
# Debian's rules; nlohmann-json is Architecture: all; Boost is header-only for
# us), so the cross compiler shares them with the host and no path is added
# here. Libraries are looked up in the aarch64 folders only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Programs run on the build machine; libraries and packages come from the
# aarch64 folders of the multiarch tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(OPENSSL_USE_STATIC_LIBS TRUE)
