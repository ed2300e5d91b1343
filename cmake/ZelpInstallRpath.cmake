# zelp_install_rpath(<target>...): an installed program finds the libzelp it
# was installed with, whatever the prefix (`cmake --install --prefix
# ~/.local` included), through an $ORIGIN-relative RUNPATH from the bindir
# to the libdir.  The build tree keeps CMake's own absolute build RPATH.
function(zelp_install_rpath)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(rpath "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(rpath "$ORIGIN/${to_lib}")
  endif()
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()
