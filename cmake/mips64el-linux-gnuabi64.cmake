# mips64el programs from another Debian machine.
set(cross_triple mips64el-linux-gnuabi64)
set(qemu_architecture mips64el)
set(CMAKE_SYSTEM_PROCESSOR mips64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
# The family's other ABI, which the mips64el kernel runs too: o32, as
# Debian's mipsel (libc6-dev-mipsel-cross, libstdc++-12-dev-mipsel-cross,
# binutils-mipsel-linux-gnu).
set(other_abi_flags --target=mipsel-linux-gnu -static)
