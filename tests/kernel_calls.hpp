// The numbers of the system calls that the client must know, as the
// kernel's own headers give them for each ABI of this machine's family:
// what the client's tables hold is checked against them.
#pragma once

#include <vector>

#include "client/system_calls.hpp"

// In the shape of the client's own tables: 0 where the ABI has no such
// call, as a time64 call where its time is 64-bit already.
using kernel_calls = calls::abi;

// Empty where the headers of the family are not known here.
std::vector<kernel_calls> kernel_calls_of_this_family();
