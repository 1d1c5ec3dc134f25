/*
 * Builds the list of call tables that belongs to the machine family the compiler targets. The
 * preprocessor keeps one branch, which declares one function per ABI and calls each of them, the
 * 64-bit ABI first. The entries are made anew on each call, so no state is shared.
 */
#include "kernel_calls.hpp"

// Each ABI's numbers come from a file of their own: the kernel's headers of
// the ABIs of a family give the same names other numbers.
#if defined(__x86_64__) || defined(__i386__)
kernel_calls kernel_calls_of_x86_64();
kernel_calls kernel_calls_of_i386();
kernel_calls kernel_calls_of_x32();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_x86_64(), kernel_calls_of_i386(), kernel_calls_of_x32()};
}
#elif defined(__aarch64__) || defined(__arm__)
// Either macro picks this branch, so a 32-bit build lists the arm64 numbers as well, and a 64-bit
// build those of arm.
kernel_calls kernel_calls_of_arm64();
kernel_calls kernel_calls_of_arm();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_arm64(), kernel_calls_of_arm()};
}
#elif defined(__mips__)
kernel_calls kernel_calls_of_mips_n64();
kernel_calls kernel_calls_of_mips_n32();
kernel_calls kernel_calls_of_mips_o32();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_mips_n64(), kernel_calls_of_mips_n32(), kernel_calls_of_mips_o32()};
}
#elif defined(__powerpc__)
kernel_calls kernel_calls_of_ppc64();
kernel_calls kernel_calls_of_ppc();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_ppc64(), kernel_calls_of_ppc()};
}
#elif defined(__s390__)
kernel_calls kernel_calls_of_s390x();
kernel_calls kernel_calls_of_s390();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_s390x(), kernel_calls_of_s390()};
}
#elif defined(__riscv)
kernel_calls kernel_calls_of_riscv64();
kernel_calls kernel_calls_of_riscv32();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_riscv64(), kernel_calls_of_riscv32()};
}
#else
// Keeps the function defined on other machines too, so that its callers still link and simply get
// no tables.
std::vector<kernel_calls> kernel_calls_of_this_family() { return {}; }
#endif
