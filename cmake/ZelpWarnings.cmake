# Warning flags shared by every target of the project.
add_library(zelp_warnings INTERFACE)
target_compile_options(zelp_warnings INTERFACE -Wall -Wextra)
if(ZELP_WERROR)
  target_compile_options(zelp_warnings INTERFACE -Werror)
endif()
