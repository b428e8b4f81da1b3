# One list of a library's exports (name, argument bytes, other names)
# produces:
#  - <Lib>ExportList.h: an X-macro list for the compile-time checks and tests,
#    and, when any function has other names, a second one of those names,
#  - <Lib>.def for the Windows DLL: plain name, underscore name, VB twin with @N,
#    and each other name in the same three forms, naming the same entry point
#    and the same twin,
#  - the Linux symbol aliases for the underscore names and the other names.
#
# List format: one function per line, "Name ArgumentBytes [OtherName...]";
# Name is the entry point; '#' starts a comment.
function(read_export_list list_file out_names out_bytes out_aliases)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  file(STRINGS "${list_file}" lines)
  set(names)
  set(bytes)
  # Each other name as "Alias:Name:ArgumentBytes".
  set(aliases)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)(([ \t]+[A-Za-z_][A-Za-z0-9_]*)*)$")
      message(FATAL_ERROR "${list_file}: bad export line '${line}'")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(n "${CMAKE_MATCH_2}")
    string(STRIP "${CMAKE_MATCH_3}" others)
    list(APPEND names "${name}")
    list(APPEND bytes "${n}")
    if(NOT others STREQUAL "")
      string(REGEX REPLACE "[ \t]+" ";" others "${others}")
      foreach(alias IN LISTS others)
        list(APPEND aliases "${alias}:${name}:${n}")
      endforeach()
    endif()
  endforeach()
  set(${out_names} "${names}" PARENT_SCOPE)
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_aliases} "${aliases}" PARENT_SCOPE)
endfunction()

# add_export_list(<target> <Lib> <list file>): generates the files above into
# the target's build folder and wires them into the target.
function(add_export_list target lib list_file)
  read_export_list("${list_file}" names bytes other_names)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(header "// Generated from ${list_file}; do not edit.\n#pragma once\n#define ${lib}_EXPORT_LIST(X) \\\n")
  set(def "LIBRARY ${lib}.dll\nEXPORTS\n")
  set(aliases)
  # Linux: only the listed names leave the library, whatever else the
  # compiler gives default visibility (inline functions of the standard
  # library, for one).
  set(version "{\n  global:\n")
  list(LENGTH names count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET names ${i} name)
    list(GET bytes ${i} n)
    string(APPEND header "  X(${name}, ${n}) \\\n")
    string(APPEND def "  ${name}\n  _${name} = ${name}\n  VB${name}@${n}\n")
    list(APPEND aliases "LINKER:--defsym=_${name}=${name}")
    string(APPEND version "    ${name}; _${name}; VB${name};\n")
  endforeach()
  if(other_names)
    string(APPEND header "\n#define ${lib}_EXPORT_ALIASES(A) \\\n")
  endif()
  foreach(entry IN LISTS other_names)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 alias)
    list(GET entry 1 name)
    list(GET entry 2 n)
    string(APPEND header "  A(${alias}, ${name}, ${n}) \\\n")
    string(APPEND def "  ${alias} = ${name}\n  _${alias} = ${name}\n  VB${alias}@${n} = VB${name}@${n}\n")
    list(APPEND aliases "LINKER:--defsym=${alias}=${name}" "LINKER:--defsym=_${alias}=${name}"
                        "LINKER:--defsym=VB${alias}=VB${name}")
    string(APPEND version "    ${alias}; _${alias}; VB${alias};\n")
  endforeach()
  string(APPEND version "  local: *;\n};\n")
  string(APPEND header "\n")
  file(CONFIGURE OUTPUT "${gen}/${lib}ExportList.h" CONTENT "${header}" @ONLY)
  file(CONFIGURE OUTPUT "${gen}/${lib}.def" CONTENT "${def}" @ONLY)
  target_include_directories(${target} PRIVATE "${gen}")
  if(WIN32)
    # Export names carry no @N (kill-at); the import library made from the
    # same .def keeps _VBName@N so that stdcall clients link against it.
    target_sources(${target} PRIVATE "${gen}/${lib}.def")
    target_link_options(${target} PRIVATE "LINKER:--kill-at")
    set(implib "${CMAKE_CURRENT_BINARY_DIR}/lib${lib}.dll.a")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${MINGW_DLLTOOL} -k -d "${gen}/${lib}.def" -D ${lib}.dll -l "${implib}"
      BYPRODUCTS "${implib}"
      COMMENT "Import library lib${lib}.dll.a from ${lib}.def")
    # The same import library in the short form that Microsoft's linker
    # writes, for clients built with Microsoft's tools.
    find_program(LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(machine i386)
    else()
      set(machine i386:x86-64)
    endif()
    set(msvclib "${CMAKE_CURRENT_BINARY_DIR}/${lib}.lib")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${LLVM_DLLTOOL} -m ${machine} -k -d "${gen}/${lib}.def" -D ${lib}.dll -l "${msvclib}"
      BYPRODUCTS "${msvclib}"
      COMMENT "Import library ${lib}.lib from ${lib}.def")
    set_property(TARGET ${target} PROPERTY IMPORT_LIBRARIES "${implib};${msvclib}")
  else()
    file(CONFIGURE OUTPUT "${gen}/${lib}.version" CONTENT "${version}" @ONLY)
    target_link_options(${target} PRIVATE ${aliases} "LINKER:--version-script=${gen}/${lib}.version")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${gen}/${lib}.version")
  endif()
  set_property(TARGET ${target} PROPERTY EXPORT_LIST_FILE "${list_file}")
  set_property(TARGET ${target} PROPERTY EXPORT_LIST_HEADER_DIR "${gen}")
endfunction()
