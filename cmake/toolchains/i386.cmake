# i386 (i686 and later).  An x86-64 host runs these binaries itself, so they
# are started through the cross sysroot's own dynamic loader instead of an
# emulator (qemu-i386 hangs in the first pthread_create with this glibc).
set(ZELP_TARGET i386)
set(ZELP_TARGET_TRIPLET i686-linux-gnu)
set(ZELP_TARGET_PROCESSOR i686)
set(ZELP_TARGET_FLAGS "-march=i686 -m32")
set(ZELP_TARGET_EMULATOR
    /usr/${ZELP_TARGET_TRIPLET}/lib/ld-linux.so.2 --library-path /usr/${ZELP_TARGET_TRIPLET}/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
