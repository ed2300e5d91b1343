# Shared part of the Debian cross toolchains.  The including file sets:
#   ZELP_TARGET            short target name (armhf, armel, arm64, i386,
#                          riscv64)
#   ZELP_TARGET_TRIPLET    GNU triplet of the Debian cross compiler
#   ZELP_TARGET_PROCESSOR  value for CMAKE_SYSTEM_PROCESSOR
#   ZELP_TARGET_FLAGS      code-generation flags for C and C++
#   ZELP_TARGET_EMULATOR   command that runs a target executable on the host
#                          (the program first, then its options)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZELP_TARGET_PROCESSOR})

set(CMAKE_C_COMPILER ${ZELP_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZELP_TARGET_TRIPLET}-g++)
set(CMAKE_C_FLAGS_INIT "${ZELP_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZELP_TARGET_FLAGS}")

# Debian installs each cross target's libraries and headers under
# /usr/<triplet>; the compiler already knows that place, CMake's find_*()
# calls are kept to it as well.  Programs are always the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${ZELP_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target executables (the tests, GoogleTest's discovery runs) are started
# through the emulator; CTest then runs them exactly as on the host.
list(GET ZELP_TARGET_EMULATOR 0 _zelp_emulator_program)
if(NOT IS_ABSOLUTE "${_zelp_emulator_program}")
  find_program(_zelp_emulator_path ${_zelp_emulator_program} NO_CACHE)
  if(NOT _zelp_emulator_path)
    message(FATAL_ERROR "${_zelp_emulator_program} not found: install qemu-user "
                        "(apt-get install --no-install-recommends qemu-user)")
  endif()
  list(REMOVE_AT ZELP_TARGET_EMULATOR 0)
  list(INSERT ZELP_TARGET_EMULATOR 0 ${_zelp_emulator_path})
elseif(NOT EXISTS "${_zelp_emulator_program}")
  message(FATAL_ERROR "${_zelp_emulator_program} not found: install the cross "
                      "toolchain for ${ZELP_TARGET_TRIPLET}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELP_TARGET_EMULATOR})
