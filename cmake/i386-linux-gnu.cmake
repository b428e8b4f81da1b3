# 32-bit x86 Linux with the host compiler in -m32 mode (gcc-multilib): the
# test build whose size_t is 32 bits, with the double arithmetic on SSE2 as
# in the shipped DLL. Its programs run under user-mode emulation, which CTest
# and test discovery go through as the cross-compiling emulator (nothing is
# registered with the system). -L / makes it take the 32-bit loader and
# libraries from this machine's own tree, where multilib puts them, whatever
# prefix the emulator was built with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /)
