# s390x programs from another Debian machine.
set(cross_triple s390x-linux-gnu)
set(qemu_architecture s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
