# 32-bit x86 programs from a 64-bit x86 Debian, with g++-multilib; the
# kernel runs them natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_INIT -m32)
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
