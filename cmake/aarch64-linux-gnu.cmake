# arm64 programs from another Debian machine.
set(cross_triple aarch64-linux-gnu)
set(qemu_architecture aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
# The family's other ABI, which the arm64 kernel runs too: Debian's armhf.
set(other_abi_flags --target=arm-linux-gnueabihf -march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard -static)
