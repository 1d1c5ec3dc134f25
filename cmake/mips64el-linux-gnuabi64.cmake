# mips64el programs from another Debian machine.
set(cross_triple mips64el-linux-gnuabi64)
set(qemu_architecture mips64el)
set(CMAKE_SYSTEM_PROCESSOR mips64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
