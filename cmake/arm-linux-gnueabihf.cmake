# armhf programs from another Debian machine: Debian's armhf baseline,
# ARMv7-A in Thumb-2 with VFPv3-D16 and floating point in its registers.
set(cross_triple arm-linux-gnueabihf)
set(cross_flags -march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard)
set(qemu_architecture arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
