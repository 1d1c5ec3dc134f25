# armel programs from another Debian machine: Debian's armel baseline,
# ARMv5TE with software floating point.
set(cross_triple arm-linux-gnueabi)
set(cross_flags -march=armv5te -mfloat-abi=soft)
set(qemu_architecture arm)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
# ARMv5 has no atomic instructions: clang makes each atomic operation a call
# into libatomic (gcc, into libgcc's kernel helpers), in GoogleTest and the
# tests' targets. A static program takes it only where it calls it.
set(CMAKE_C_STANDARD_LIBRARIES -latomic)
set(CMAKE_CXX_STANDARD_LIBRARIES -latomic)
