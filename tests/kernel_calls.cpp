#include "kernel_calls.hpp"

#if defined(__x86_64__) || defined(__i386__)
kernel_calls kernel_calls_of_x86_64();
kernel_calls kernel_calls_of_i386();
kernel_calls kernel_calls_of_x32();

std::vector<kernel_calls> kernel_calls_of_this_family() {
  return {kernel_calls_of_x86_64(), kernel_calls_of_i386(), kernel_calls_of_x32()};
}
#else
std::vector<kernel_calls> kernel_calls_of_this_family() { return {}; }
#endif
