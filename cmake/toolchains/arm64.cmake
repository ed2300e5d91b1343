# AArch64 (ARMv8.0-A), tested under qemu-aarch64 on a Cortex-A53.
set(ZELP_TARGET arm64)
set(ZELP_TARGET_TRIPLET aarch64-linux-gnu)
set(ZELP_TARGET_PROCESSOR aarch64)
set(ZELP_TARGET_FLAGS "-march=armv8-a -mtune=cortex-a53")
set(ZELP_TARGET_EMULATOR qemu-aarch64 -cpu cortex-a53 -L /usr/${ZELP_TARGET_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
