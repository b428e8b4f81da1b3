# add_library_units(<target> <sources>...): a library's units as one object
# library, built once into the library and into tests that reach internal
# units, with the device calls bound as each build needs them.
function(add_library_units target)
  add_library(${target} OBJECT ${ARGN})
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

# add_client_library(<target> <Lib> MAIN <source> UNITS <sources>... [WIN32_LIBS <libs>...]):
# a library that clients load, <Lib>.dll on Windows and lib<target>.so on
# Linux. Its units become <target>_units (add_library_units); the library is
# those units plus its main module (entry point and stdcall twins), exporting
# what <Lib>.exports lists (add_export_list). WIN32_LIBS are system libraries
# that only the Windows build needs.
function(add_client_library target lib)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MAIN" "UNITS;WIN32_LIBS")
  add_library_units(${target}_units ${arg_UNITS})

  add_library(${target} SHARED ${arg_MAIN})
  target_link_libraries(${target} PRIVATE ${target}_units)
  if(WIN32)
    # Our import library comes from the .def (see add_export_list); the
    # linker's own one is kept apart under another name.
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${lib} PREFIX "" IMPORT_PREFIX ""
                                               IMPORT_SUFFIX ".linker.a")
    target_link_libraries(${target} PRIVATE ${arg_WIN32_LIBS})
  else()
    # The library's own calls to its exports bind inside the library, as they
    # do in the DLL; a client's function of the same name cannot take them
    # over.
    target_link_options(${target} PRIVATE LINKER:-Bsymbolic-functions)
  endif()
  add_export_list(${target} ${lib} ${CMAKE_CURRENT_SOURCE_DIR}/${lib}.exports)

  if(WIN32)
    # What a Windows developer receives: the DLL, both import libraries and
    # the header.
    string(TOLOWER "${lib}" header)
    install(FILES $<TARGET_FILE:${target}> DESTINATION bin)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lib${lib}.dll.a ${CMAKE_CURRENT_BINARY_DIR}/${lib}.lib DESTINATION lib)
    install(FILES ${PROJECT_SOURCE_DIR}/include/${header}.h DESTINATION include)
  endif()
endfunction()
