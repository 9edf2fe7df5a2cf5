# How the Orrinvex runtime finds and links its libraries: where Homebrew keeps
# some of them, the static link line of a pkg-config package, and how a
# native program links the runtime library (the compiler, its flags and the
# libraries, written as the Ninja variables cxx, cxxflags and ldflags).
# Included both by the toolchain's own build and by the runtime library
# project that `Orrinvex compile` generates when it has to build the library
# itself, so that both find the same libraries and link programs alike.
#
# A program depends on nothing beyond the C library at start: RE2, ICU with
# its data, libstdc++ and libgcc are linked statically where the system has
# them as static libraries, fmt is used header-only, and the window and TLS
# libraries are loaded only when a program opens a window or makes its first
# HTTPS request.

# Homebrew keeps ICU and OpenSSL out of its prefix (they are "keg-only", so as
# not to shadow the system's own): their prefixes join CMAKE_PREFIX_PATH,
# which find_package and pkg_check_modules search. A macro, so that the
# caller's scope sees them.
macro(orrinvex_use_homebrew_kegs)
  if(APPLE)
    set(orrinvex_brew "$ENV{HOMEBREW_PREFIX}")
    if(NOT orrinvex_brew)
      find_program(ORRINVEX_BREW brew PATHS /opt/homebrew/bin /usr/local/bin)
      if(ORRINVEX_BREW)
        execute_process(COMMAND ${ORRINVEX_BREW} --prefix OUTPUT_VARIABLE orrinvex_brew
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      endif()
    endif()
    foreach(orrinvex_keg icu4c openssl@3)
      if(NOT orrinvex_brew)
        break()
      endif()
      # Newer ICU formulas are versioned (icu4c@77); the unversioned link
      # first, else the newest.
      set(orrinvex_keg_dir "${orrinvex_brew}/opt/${orrinvex_keg}")
      if(NOT IS_DIRECTORY "${orrinvex_keg_dir}")
        file(GLOB orrinvex_kegs LIST_DIRECTORIES true "${orrinvex_brew}/opt/${orrinvex_keg}@*")
        list(SORT orrinvex_kegs COMPARE NATURAL ORDER DESCENDING)
        if(orrinvex_kegs)
          list(GET orrinvex_kegs 0 orrinvex_keg_dir)
        endif()
      endif()
      if(IS_DIRECTORY "${orrinvex_keg_dir}")
        list(APPEND CMAKE_PREFIX_PATH "${orrinvex_keg_dir}")
        if(orrinvex_keg MATCHES "^openssl" AND NOT OPENSSL_ROOT_DIR)
          set(OPENSSL_ROOT_DIR "${orrinvex_keg_dir}")
        endif()
      endif()
    endforeach()
  endif()
endmacro()

# Sets `out` to the compile definitions the host sources take from what the
# system offers: ORRINVEX_HAVE_SPAWN_ADDCHDIR where <spawn.h> declares the
# standard posix_spawn_file_actions_addchdir (POSIX 2024; glibc 2.36 has only
# the _np form, which the macOS 26 SDK deprecates).
function(orrinvex_host_definitions out)
  include(CheckCXXSymbolExists)
  check_cxx_symbol_exists(posix_spawn_file_actions_addchdir spawn.h ORRINVEX_HAVE_SPAWN_ADDCHDIR)
  set(definitions)
  if(ORRINVEX_HAVE_SPAWN_ADDCHDIR)
    list(APPEND definitions ORRINVEX_HAVE_SPAWN_ADDCHDIR=1)
  endif()
  set(${out} ${definitions} PARENT_SCOPE)
endfunction()

# Sets `out` to the link line of pkg-config package `prefix` (the prefix given
# to pkg_check_modules) with the static archives of the libraries `names`:
# what pkg-config lists for a static link, each -lNAME of `names` replaced by
# its archive (Homebrew's RE2, for one, also needs abseil's libraries). When
# any archive is missing, `out` is empty.
function(orrinvex_static_link_line out prefix)
  set(line ${${prefix}_STATIC_LDFLAGS})
  foreach(name IN LISTS ARGN)
    find_library(ORRINVEX_STATIC_${name} NAMES lib${name}.a
      HINTS ${${prefix}_STATIC_LIBRARY_DIRS} ${${prefix}_LIBRARY_DIRS})
    if(NOT ORRINVEX_STATIC_${name})
      message(STATUS "lib${name}.a not found: ${prefix} is linked as a shared library")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(FIND line -l${name} at)
    if(at EQUAL -1)
      list(APPEND line ${ORRINVEX_STATIC_${name}})
    else()
      list(REMOVE_AT line ${at})
      list(INSERT line ${at} ${ORRINVEX_STATIC_${name}})
    endif()
  endforeach()
  set(${out} ${line} PARENT_SCOPE)
endfunction()

# The static link line of a dependency, or its shared one (with a warning)
# where the system has no static library.
function(orrinvex_program_libs out prefix)
  orrinvex_static_link_line(line ${prefix} ${ARGN})
  if(NOT line)
    message(WARNING "${prefix}: no static libraries, programs will need its shared libraries")
    set(line ${${prefix}_LDFLAGS})
  endif()
  set(${out} ${${out}} ${line} PARENT_SCOPE)
endfunction()

# Writes `file` with the link settings of programs compiled with `cxxflags`.
# Expects RE2 and ICU from pkg_check_modules and Threads to be found.
function(orrinvex_write_link_settings file cxxflags)
  set(libs)
  orrinvex_program_libs(libs RE2 re2)
  orrinvex_program_libs(libs ICU icui18n icuuc icudata)
  list(APPEND libs ${CMAKE_THREAD_LIBS_INIT})
  if(CMAKE_DL_LIBS)
    list(APPEND libs -l${CMAKE_DL_LIBS})
  endif()
  list(APPEND libs -lm)
  set(link_flags)
  # A cross build's programs use its sysroot, as the runtime did.
  if(CMAKE_SYSROOT)
    set(cxxflags "--sysroot=${CMAKE_SYSROOT} ${cxxflags}")
    list(APPEND link_flags --sysroot=${CMAKE_SYSROOT})
  endif()
  if(APPLE)
    list(APPEND link_flags -Wl,-dead_strip)
  else()
    # -s strips the symbols; gold links the program in about half the time.
    list(APPEND link_flags -static-libstdc++ -static-libgcc -s)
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
