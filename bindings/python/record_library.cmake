# Run by `cmake --install` (component python): writes zelp/_installed.py,
# which holds the path of the installed library relative to the installed
# module, so that the module loads the library of its own install first and
# the pair may be moved together.  The CODE before it sets ZELP_RECORD_*.
set(_module "${ZELP_RECORD_MODULE_DIR}")
set(_libdir "${ZELP_RECORD_LIBDIR}")
cmake_path(ABSOLUTE_PATH _module BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
cmake_path(ABSOLUTE_PATH _libdir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
file(RELATIVE_PATH _library "${_module}" "${_libdir}/${ZELP_RECORD_SONAME}")
set(_record "$ENV{DESTDIR}${_module}/_installed.py")
message(STATUS "Installing: ${_record}")
file(WRITE "${_record}"
  "# Written by cmake --install: the library installed with this module,\n"
  "# relative to this folder.\n"
  "LIBRARY = \"${_library}\"\n")
# The manifest lists paths without $DESTDIR, as cmake's own entries do.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_module}/_installed.py")
