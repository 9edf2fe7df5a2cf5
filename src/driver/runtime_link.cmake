# How a native program links the Orrinvex runtime library: the compiler, its
# flags and the libraries, written as the Ninja variables cxx, cxxflags and
# ldflags. Included both by the toolchain's own build (the runtime library it
# ships beside the Orrinvex executable) and by the runtime library project
# that `Orrinvex compile` generates when it has to build the library itself,
# so that both link programs alike.
#
# A program depends on nothing beyond the C library at start: RE2, ICU with
# its data, libstdc++ and libgcc are linked statically where the system has
# them as static libraries, fmt is used header-only, and the window and TLS
# libraries are loaded only when a program opens a window or makes its first
# HTTPS request.
#
# Expects RE2_LIBRARY_DIRS, RE2_LDFLAGS and ICU_LIBRARY_DIRS from
# pkg_check_modules and Threads to be found.

# The static library of a dependency, or its shared one (with a warning) where
# the system has no static library.
function(orrinvex_static out name pkg_dirs pkg_flags)
  find_library(ORRINVEX_STATIC_${name} NAMES lib${name}.a HINTS ${pkg_dirs})
  if(ORRINVEX_STATIC_${name})
    set(${out} ${${out}} ${ORRINVEX_STATIC_${name}} PARENT_SCOPE)
  else()
    message(WARNING "lib${name}.a not found: programs will need the shared ${name} library")
    set(${out} ${${out}} ${pkg_flags} PARENT_SCOPE)
  endif()
endfunction()

# Writes `file` with the link settings of programs compiled with `cxxflags`.
function(orrinvex_write_link_settings file cxxflags)
  set(libs)
  orrinvex_static(libs re2 "${RE2_LIBRARY_DIRS}" "${RE2_LDFLAGS}")
  orrinvex_static(libs icui18n "${ICU_LIBRARY_DIRS}" "-licui18n")
  orrinvex_static(libs icuuc "${ICU_LIBRARY_DIRS}" "-licuuc")
  orrinvex_static(libs icudata "${ICU_LIBRARY_DIRS}" "-licudata")
  list(APPEND libs ${CMAKE_THREAD_LIBS_INIT})
  if(CMAKE_DL_LIBS)
    list(APPEND libs -l${CMAKE_DL_LIBS})
  endif()
  list(APPEND libs -lm)
  if(APPLE)
    set(link_flags -Wl,-dead_strip)
  else()
    # -s strips the symbols; gold links the program in about half the time.
    set(link_flags -static-libstdc++ -static-libgcc -s)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=gold ORRINVEX_HAS_GOLD)
    if(ORRINVEX_HAS_GOLD)
      list(APPEND link_flags -fuse-ld=gold)
    endif()
  endif()
  string(JOIN " " ldflags ${link_flags} ${libs})
  file(GENERATE OUTPUT ${file} CONTENT
    "# The compiler, flags and libraries of programs built on this runtime library.\n\
cxx = ${CMAKE_CXX_COMPILER}\n\
cxxflags = ${cxxflags}\n\
ldflags = ${ldflags}\n")
endfunction()
