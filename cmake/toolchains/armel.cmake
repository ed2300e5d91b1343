# ARM 32-bit, EABI5 soft-float (ARMv5TE boards), tested under qemu-arm on an
# ARM926EJ-S.
set(ZELP_TARGET armel)
set(ZELP_TARGET_TRIPLET arm-linux-gnueabi)
set(ZELP_TARGET_PROCESSOR arm)
set(ZELP_TARGET_FLAGS "-march=armv5te -mfloat-abi=soft -marm -mtune=arm926ej-s")
set(ZELP_TARGET_EMULATOR qemu-arm -cpu arm926 -L /usr/${ZELP_TARGET_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
