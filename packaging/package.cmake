# The packages, made in the build folder: the Debian package (cpack -G DEB)
# and the source package.

set(CPACK_VERBATIM_VARIABLES ON)  # every value reaches cpack as written here
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "signal-notify maintainers <maintainers@users.noreply.c-seed-0ac965d5.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pass a notification between processes with SIGUSR1")
set(CPACK_PACKAGE_DESCRIPTION [[
server writes its process id, then one line for every SIGUSR1 that it
handles. client sends one SIGUSR1 to a process id given on its command
line, and only to a process that handles the signal; it refuses anything
that is not a valid id.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(SIGNAL_NOTIFY_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")  # static programs depend on nothing
  # Debian Policy asks a static program to name the source of the C library
  # it holds. CPack has no such field: it goes on the line after Source.
  separate_arguments(compile_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  if(CMAKE_CXX_COMPILER_TARGET)
    list(APPEND compile_flags --target=${CMAKE_CXX_COMPILER_TARGET})
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${compile_flags} -print-file-name=libc.a
    OUTPUT_VARIABLE c_library OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${c_library}" c_library)
  execute_process(COMMAND dpkg-query --search "${c_library}"
    OUTPUT_VARIABLE c_library_package OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    string(REGEX REPLACE ":.*" "" c_library_package "${c_library_package}")
    execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})"
      ${c_library_package} OUTPUT_VARIABLE c_library_source COMMAND_ERROR_IS_FATAL ANY)
    set(CPACK_DEBIAN_PACKAGE_SOURCE "${PROJECT_NAME}\nBuilt-Using: ${c_library_source}")
  else()
    message(STATUS "No Debian package owns ${c_library}: the Debian package names no Built-Using")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

# The source package, cpack --config CPackSourceConfig.cmake: the source tree
# without version control or build folders, under no prefix.
set(CPACK_SOURCE_GENERATOR TGZ)
# The patterns match whole paths: anchored to the tree, not to a folder above.
function(path_pattern path result)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" pattern "${path}")
  set(${result} "^${pattern}" PARENT_SCOPE)
endfunction()
path_pattern(${PROJECT_SOURCE_DIR} source_dir_pattern)
path_pattern(${PROJECT_BINARY_DIR} binary_dir_pattern)
set(CPACK_SOURCE_IGNORE_FILES "${source_dir_pattern}/\\.git(/|$)" "${source_dir_pattern}/build[^/]*/"
    "${binary_dir_pattern}/" "\\.swp$")

# The package's version must have its changelog entry.
set(package_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^${PROJECT_NAME} \\(${package_version}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry on top for ${package_version}")
endif()

# Two packages of the same tree are the same file: every time in them is the
# newest entry's (the archive's, and the files' in it).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog newest_signature REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" release_date "${newest_signature}")
execute_process(COMMAND date -u -d "${release_date}" +%s
  OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(cpack_options [[
set(ENV{SOURCE_DATE_EPOCH} @release_epoch@)
]])
# CPack takes a Debian package with no Depends for an unfinished one, and
# says so, as a status, whenever the field is empty. The static programs
# depend on nothing: that one status is left out, every other message kept.
if(SIGNAL_NOTIFY_STATIC)
  string(APPEND cpack_options [[
if(CPACK_GENERATOR STREQUAL "DEB")
  function(message mode)
    if(NOT (mode STREQUAL "STATUS" AND ARGN MATCHES "^CPACK_DEBIAN_PACKAGE_DEPENDS not set"))
      _message(${mode} ${ARGN})
    endif()
  endfunction()
endif()
]])
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/cpack_options.cmake CONTENT "${cpack_options}" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_options.cmake)

# Debian's copyright file, in its machine-readable form, from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license}")
set(copyright_holder ${CMAKE_MATCH_1})
string(FIND "${license}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${license}" ${terms_start} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@

Files: *
Copyright: @copyright_holder@
License: Expat
 @terms@
]])

gzip_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_target(debian_files ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

# In the package only, not in a plain install.
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME} COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

include(CPack)
