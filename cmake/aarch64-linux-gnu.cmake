# arm64 programs from another Debian machine.
set(cross_triple aarch64-linux-gnu)
set(qemu_architecture aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
