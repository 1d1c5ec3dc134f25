# Removing an install: `cmake --build BUILD --target uninstall` removes every
# file that BUILD/install_manifest.txt lists, then the folders that are left
# empty and that the install made. The manifest lists the last install from
# BUILD alone, which CMake writes anew at each: an earlier one into another
# prefix is not removed, and once removed, the last is not removed again.
# An install staged with DESTDIR is removed with the same DESTDIR, from
# there alone: the manifest lists its files without it.
#
# Included from CMakeLists.txt before any install rule: the first thing an
# install does is to note the DESTDIR it installs into, and the folders that
# already exist where it installs, so that an uninstall keeps them
# (/usr/local/bin, say). Run with -P by the uninstall target, it does the
# removal.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  install(CODE "set(uninstall_build_folder \"${PROJECT_BINARY_DIR}\")")
  install(CODE [[
    # Beside the manifest that CMake writes at the end of this install
    # (install_manifest_COMPONENT.txt for a component alone, as cpack
    # installs), the DESTDIR that its files are under.
    if(CMAKE_INSTALL_COMPONENT)
      set(destdir_record "${uninstall_build_folder}/install_destdir_${CMAKE_INSTALL_COMPONENT}.txt")
    else()
      set(destdir_record "${uninstall_build_folder}/install_destdir.txt")
    endif()
    file(WRITE "${destdir_record}" "$ENV{DESTDIR}\n")

    # One record for each place installed into (a prefix, or one staged in a
    # DESTDIR): the first install there made it, and a later one must not
    # take the folders that the first made for the system's own.
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    cmake_path(NORMAL_PATH root)  # as the uninstall spells the files' paths
    string(REGEX REPLACE "(.)/$" "\\1" root "${root}")
    string(MD5 key "${root}")
    set(record "${uninstall_build_folder}/install_folders/${key}.txt")
    if(NOT EXISTS "${record}")
      # Three levels hold every folder that an install rule here names
      # (share/man/man1); any deeper one is taken as the install's own.
      file(GLOB found LIST_DIRECTORIES true "${root}/*" "${root}/*/*" "${root}/*/*/*")
      # The folders above the place too, up to the DESTDIR: the install may
      # make them (DESTDIR/usr/local for a DESTDIR of its own).
      set(above "")
      set(folder "${root}")
      while(NOT folder STREQUAL "/" AND NOT folder STREQUAL "")
        get_filename_component(folder "${folder}" DIRECTORY)
        list(APPEND above "${folder}")
      endwhile()
      # The place first, then the folders that exist: the place too, unless
      # the install is to make it.
      set(folders "${root}")
      foreach(path IN ITEMS "${root}" LISTS found above)
        if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
          list(APPEND folders "${path}")
        endif()
      endforeach()
      list(JOIN folders "\n" text)
      file(WRITE "${record}" "${text}\n")
    endif()
  ]])
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -D build_folder=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Removing what the install put in place"
    VERBATIM)
  return()
endif()

cmake_minimum_required(VERSION 3.25)  # run alone, with -P: this file sets its policies
function(refuse why)
  message(FATAL_ERROR "uninstall: ${why}; nothing removed")
endfunction()

set(manifest "${build_folder}/install_manifest.txt")
# Kept once the install that it lists is removed: a second uninstall says so.
set(removed_manifest "${build_folder}/install_manifest_removed.txt")
if(NOT EXISTS "${manifest}")
  if(EXISTS "${removed_manifest}")
    message(FATAL_ERROR "uninstall: the install that ${manifest} listed, the last from this build, was removed "
                        "already; nothing removed")
  endif()
  message(FATAL_ERROR "uninstall: ${manifest} not found: nothing was installed from this build")
endif()
file(STRINGS "${manifest}" listed)

# The DESTDIR of the install and of this uninstall must be one: the same
# manifest under another is another system's files, or none.
set(destdir_record "${build_folder}/install_destdir.txt")
if(NOT EXISTS "${destdir_record}")
  refuse("${destdir_record} not found: no record of the DESTDIR that the install used")
endif()
file(READ "${destdir_record}" installed_into)
string(REGEX REPLACE "\n$" "" installed_into "${installed_into}")
set(destdir "$ENV{DESTDIR}")
foreach(name IN ITEMS installed_into destdir)
  if(NOT ${name} STREQUAL "")
    cmake_path(IS_ABSOLUTE ${name} absolute)
    if(NOT absolute)
      refuse("DESTDIR ${${name}} is not an absolute path")
    endif()
    cmake_path(NORMAL_PATH ${name})
    string(REGEX REPLACE "(.)/$" "\\1" ${name} "${${name}}")
  endif()
endforeach()
if(NOT destdir STREQUAL installed_into)
  if(installed_into STREQUAL "")
    set(install_said "was not staged (no DESTDIR)")
  else()
    set(install_said "was staged in DESTDIR=${installed_into}")
  endif()
  if(destdir STREQUAL "")
    set(uninstall_said "this uninstall has no DESTDIR")
  else()
    set(uninstall_said "this uninstall has DESTDIR=${destdir}")
  endif()
  refuse("the install that ${manifest} lists ${install_said}, but ${uninstall_said}: run it as the install was")
endif()

# The files, in the DESTDIR where there is one, and there alone: a folder of
# it that leads outside (a link to the system's own) is refused, before
# anything is removed.
set(files "")
if(NOT destdir STREQUAL "")
  file(REAL_PATH "${destdir}" real_destdir)
endif()
foreach(path IN LISTS listed)
  cmake_path(IS_ABSOLUTE path absolute)
  if(NOT absolute)
    refuse("${manifest} lists ${path}, not an absolute path")
  endif()
  set(file "${destdir}${path}")
  get_filename_component(folder "${file}" DIRECTORY)
  if(NOT destdir STREQUAL "" AND IS_DIRECTORY "${folder}")
    file(REAL_PATH "${folder}" real_folder)
    string(FIND "${real_folder}/" "${real_destdir}/" at)
    if(NOT at EQUAL 0)
      refuse("${file} is in ${real_folder}, outside DESTDIR=${destdir}")
    endif()
  endif()
  list(APPEND files "${file}")
endforeach()

# The record of the place that the files are in: the one whose folder holds
# them all, the deepest if several do.
set(root "")
set(kept "")
file(GLOB records "${build_folder}/install_folders/*.txt")
foreach(record IN LISTS records)
  file(STRINGS "${record}" folders)
  list(GET folders 0 candidate)
  set(holds_all TRUE)
  foreach(file IN LISTS files)
    string(FIND "${file}" "${candidate}/" at)
    if(NOT at EQUAL 0)
      set(holds_all FALSE)
      break()
    endif()
  endforeach()
  string(LENGTH "${candidate}" candidate_length)
  string(LENGTH "${root}" root_length)
  if(holds_all AND candidate_length GREATER root_length)
    set(root "${candidate}")
    set(kept "${folders}")
    list(REMOVE_AT kept 0)
  endif()
endforeach()
if(root STREQUAL "")
  message(STATUS "uninstall: no record of the folders that existed before the install: removing no folder")
endif()

set(emptied "")
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "uninstall: cannot remove ${file}")
    endif()
  else()
    message(STATUS "Not there: ${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND emptied "${folder}")
endforeach()

# Each folder left empty goes, and then its parent if that is left empty,
# up to the first folder that existed before the install; never above the
# DESTDIR, or without one above the place.
if(NOT root STREQUAL "")
  set(top "${root}")
  if(NOT destdir STREQUAL "")
    set(top "${destdir}")
  endif()
  list(REMOVE_DUPLICATES emptied)
  foreach(folder IN LISTS emptied)
    while(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      string(FIND "${folder}/" "${top}/" at)
      if(NOT at EQUAL 0 OR "${folder}" IN_LIST kept)
        break()
      endif()
      file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
      if(left)
        break()
      endif()
      message(STATUS "Removing: ${folder}/")
      file(REMOVE_RECURSE "${folder}")  # empty: nothing but the folder goes
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
endif()
file(RENAME "${manifest}" "${removed_manifest}")
