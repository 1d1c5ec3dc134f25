# A cross build with clang --target and Debian's cross C and C++ libraries
# and binutils (libc6-dev-ARCH-cross, libstdc++-12-dev-ARCH-cross,
# binutils-TRIPLE): one compiler for every architecture, and none of Debian's
# gcc cross compilers, which conflict with g++-multilib. Included by a file
# that sets cross_triple, qemu_architecture and CMAKE_SYSTEM_PROCESSOR, and
# cross_flags where the triple alone does not give Debian's ABI and baseline.
set(CMAKE_SYSTEM_NAME Linux)
list(JOIN cross_flags " " cross_flags)
foreach(language C CXX)
  set(CMAKE_${language}_COMPILER_TARGET ${cross_triple})
  set(CMAKE_${language}_FLAGS_INIT "${cross_flags}")  # the links are made with them too
endforeach()
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
# The target's binutils: llvm-strip 14 refuses a static program that GNU ld
# linked, and llvm is not needed otherwise.
set(CMAKE_STRIP ${cross_triple}-strip)
set(CMAKE_NM ${cross_triple}-nm)

# Libraries and packages for the target only: never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs the target's programs here, where qemu-user is installed, with the
# target's libraries: ctest lists the tests with it.
find_program(qemu_user qemu-${qemu_architecture}-static)
if(qemu_user)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu_user} -L /usr/${cross_triple} CACHE STRING "Runs the target's programs")
endif()
