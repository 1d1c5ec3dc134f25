# Fails if a program's objects call into the exception machinery, and also
# if the check cannot see it where it is known to be.
#   cmake -P exception_machinery_check.cmake NM WITNESS_OBJECT -- PROGRAM_OBJECT...
#
# -fno-exceptions makes a throw fail to compile, but not a call to library
# code that throws (std::string, operator new, vector::at): linked
# statically, that brings in the unwinder's C++ side, the typeinfo and the
# demangler. The programs' objects are checked rather than the programs:
# with -D_GLIBCXX_ASSERTIONS the library's own assertion handler brings the
# machinery into a static link although no code of ours asks for it. glibc's
# static link holds _Unwind_* of its own, so those say nothing.

set(machinery_pattern
  " U (__cxa_throw|__cxa_rethrow|__cxa_allocate_exception|__cxa_begin_catch|__gxx_personality_v0|_Unwind_Resume|_ZSt[0-9]+__throw_[a-z_]+|_Zn[wa][mj])\n")

math(EXPR last "${CMAKE_ARGC} - 1")
set(nm "${CMAKE_ARGV3}")
set(witness "${CMAKE_ARGV4}")
if(NOT CMAKE_ARGV5 STREQUAL "--" OR last LESS 6)
  message(FATAL_ERROR "usage: cmake -P exception_machinery_check.cmake NM WITNESS_OBJECT -- PROGRAM_OBJECT...")
endif()

function(machinery_calls object result)
  execute_process(COMMAND "${nm}" "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${nm} could not read ${object}")
  endif()
  string(REGEX MATCHALL "${machinery_pattern}" calls "${symbols}")
  string(REGEX REPLACE " U ([^\n]*)\n" "\\1" calls "${calls}")
  set(${result} "${calls}" PARENT_SCOPE)
endfunction()

machinery_calls("${witness}" calls)
if(NOT calls)
  message(FATAL_ERROR "the check sees no call into the exception machinery in ${witness}, which has one")
endif()

foreach(index RANGE 6 ${last})
  machinery_calls("${CMAKE_ARGV${index}}" calls)
  if(calls)
    message(SEND_ERROR "${CMAKE_ARGV${index}} calls into the exception machinery: ${calls}")
  endif()
endforeach()
