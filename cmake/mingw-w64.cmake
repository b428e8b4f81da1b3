# What every mingw-w64 toolchain of the project shares; the toolchain file
# sets MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then includes this. The
# -posix variant gives the C++ runtime its threads; everything of the runtime
# is linked statically, so that every module depends on system DLLs (and our
# own) only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(MINGW_DLLTOOL ${MINGW_TRIPLET}-dlltool)
set(MINGW_OBJDUMP ${MINGW_TRIPLET}-objdump)
set(MINGW_NM ${MINGW_TRIPLET}-nm)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
