# 32-bit Windows with mingw-w64: the deliverables.
set(MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
# Double arithmetic on the SSE unit, as on every other build: the x87, the
# compiler's default here, rounds a quotient twice and at the caller's
# precision. Every processor that runs a current 32-bit Windows has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
