# ARM 32-bit, EABI5 hard-float (ARMv7-A with VFPv3-D16, Thumb-2), tested
# under qemu-arm on a Cortex-A7.
set(ZELP_TARGET armhf)
set(ZELP_TARGET_TRIPLET arm-linux-gnueabihf)
set(ZELP_TARGET_PROCESSOR arm)
set(ZELP_TARGET_FLAGS "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb -mtune=cortex-a7")
set(ZELP_TARGET_EMULATOR qemu-arm -cpu cortex-a7 -L /usr/${ZELP_TARGET_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
