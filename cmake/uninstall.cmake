# Removing an install: `cmake --build BUILD --target uninstall` removes every
# file that BUILD/install_manifest.txt lists, then the folders under the
# prefix that are left empty and that the install made.
#
# Included from CMakeLists.txt before any install rule: the first thing an
# install does is to note which folders already exist under its prefix, so
# that an uninstall keeps them (/usr/local/bin, say). Run with -P by the
# uninstall target, it does the removal.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  install(CODE "set(folders_record_folder \"${PROJECT_BINARY_DIR}/install_folders\")")
  install(CODE [[
    # One record for each place installed into (a prefix, or a staging
    # folder): the first install there made it, and a later one must not
    # take the folders that the first made for the system's own.
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    string(MD5 key "${root}")
    set(record "${folders_record_folder}/${key}.txt")
    if(NOT EXISTS "${record}")
      # Three levels hold every folder that an install rule here names
      # (share/man/man1); any deeper one is taken as the install's own.
      file(GLOB found LIST_DIRECTORIES true "${root}/*" "${root}/*/*" "${root}/*/*/*")
      # The place first, then the folders there: itself too, unless the
      # install is to make it.
      set(folders "${root}")
      foreach(path IN ITEMS "${root}" LISTS found)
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
set(manifest "${build_folder}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: ${manifest} not found: nothing was installed from this build")
endif()
file(STRINGS "${manifest}" files)

# The record of the place that the manifest's files are in: the one whose
# folder holds them all, the deepest if several do.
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
# up to the first folder that existed before the install, or the place.
if(NOT root STREQUAL "")
  list(REMOVE_DUPLICATES emptied)
  foreach(folder IN LISTS emptied)
    while(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      string(FIND "${folder}/" "${root}/" at)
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
