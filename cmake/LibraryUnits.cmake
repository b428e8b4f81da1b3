# add_library_units(<target> <sources>...): a library's units as one object
# library, built once into the library and into tests that reach internal
# units, with the public header, the library's own folder and the Win32
# surface on the include path, and the device calls bound as each build
# needs them.
function(add_library_units target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target}
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform)
  target_link_libraries(${target} PUBLIC rtl)
  if(WIN32 AND VEYRA_WINE_TESTS)
    # Linked ahead of the system libraries, the routing DLL takes the device
    # calls; everything else binds to kernel32 as in the shipped DLL.
    target_link_libraries(${target} PUBLIC winsim setupapi)
  elseif(WIN32)
    target_link_libraries(${target} PUBLIC setupapi)
  else()
    target_link_libraries(${target} PUBLIC winsim)
    # A GNU-unique symbol would make glibc keep the library loaded after the
    # last dlclose, so that unloading never ran shut-down.
    target_compile_options(${target} PUBLIC -fno-gnu-unique)
  endif()
endfunction()
