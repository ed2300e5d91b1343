# RISC-V 64-bit, RV64GC with the LP64D ABI (Debian's riscv64 baseline), tested
# under qemu-riscv64 on its generic rv64 CPU.
set(ZELP_TARGET riscv64)
set(ZELP_TARGET_TRIPLET riscv64-linux-gnu)
set(ZELP_TARGET_PROCESSOR riscv64)
set(ZELP_TARGET_FLAGS "-march=rv64gc -mabi=lp64d")
set(ZELP_TARGET_EMULATOR qemu-riscv64 -cpu rv64 -L /usr/${ZELP_TARGET_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
