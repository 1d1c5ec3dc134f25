# ppc64el programs from another Debian machine.
set(cross_triple powerpc64le-linux-gnu)
set(qemu_architecture ppc64le)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
