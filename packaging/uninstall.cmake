# Removes what `cmake --install` of this build put in place, as its
# install_manifest.txt lists it: the files, Python's byte code of the listed
# modules, and the folders of those files that are left empty.  As with the
# install, $DESTDIR goes before every path.  Run by the `uninstall` target:
#
#   cmake -DZELP_MANIFEST=<build>/install_manifest.txt -P uninstall.cmake
if(NOT EXISTS "${ZELP_MANIFEST}")
  message(FATAL_ERROR "zelp: nothing to uninstall: ${ZELP_MANIFEST} does not exist "
                      "(cmake --install of this build writes it)")
endif()
file(STRINGS "${ZELP_MANIFEST}" _zelp_files)
set(_zelp_removed 0)
set(_zelp_folders "")
foreach(_listed IN LISTS _zelp_files)
  set(_file "$ENV{DESTDIR}${_listed}")
  get_filename_component(_folder "${_file}" DIRECTORY)
  list(APPEND _zelp_folders "${_folder}")
  if(_file MATCHES "\\.py$")
    get_filename_component(_name "${_file}" NAME_WE)
    file(GLOB _bytecode "${_folder}/__pycache__/${_name}.*.pyc")
    if(_bytecode)
      file(REMOVE ${_bytecode})
      list(APPEND _zelp_folders "${_folder}/__pycache__")
    endif()
  endif()
  if(EXISTS "${_file}" OR IS_SYMLINK "${_file}")
    file(REMOVE "${_file}")
    math(EXPR _zelp_removed "${_zelp_removed} + 1")
  endif()
endforeach()
# Deepest first, so that a folder whose only content was an emptied folder
# goes too.
list(REMOVE_DUPLICATES _zelp_folders)
list(SORT _zelp_folders ORDER DESCENDING)
foreach(_folder IN LISTS _zelp_folders)
  file(GLOB _left "${_folder}/*" "${_folder}/.*")
  if(IS_DIRECTORY "${_folder}" AND NOT IS_SYMLINK "${_folder}" AND NOT _left)
    file(REMOVE_RECURSE "${_folder}")
  endif()
endforeach()
list(LENGTH _zelp_files _zelp_count)
message(STATUS "zelp: removed ${_zelp_removed} of the ${_zelp_count} files listed in ${ZELP_MANIFEST}")
