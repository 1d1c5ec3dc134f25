# riscv64 programs from another Debian machine.
set(cross_triple riscv64-linux-gnu)
set(qemu_architecture riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
