# The library look-ups of src/driver/runtime_link.cmake on made-up trees:
#   cmake -DSCRIPT=src/driver/runtime_link.cmake -DWORK=DIR -P link_settings_test.cmake
# Homebrew's keg-only ICU and OpenSSL prefixes are found (as on macOS, where
# APPLE is set), and a static link line keeps what pkg-config lists beside the
# library (Homebrew's RE2 needs abseil's libraries) with the archive in place
# of its -l, or is empty when an archive is missing.
include(${SCRIPT})
set(failures 0)
macro(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}:\n  expected '${expected}'\n  got      '${actual}'")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

file(REMOVE_RECURSE ${WORK})

# Versioned ICU kegs only: the newest; OpenSSL's keg also sets OPENSSL_ROOT_DIR.
set(brew ${WORK}/brew)
file(MAKE_DIRECTORY ${brew}/opt/icu4c@9 ${brew}/opt/icu4c@76 ${brew}/opt/icu4c@77
  ${brew}/opt/openssl@3 ${brew}/opt/openssl@1.1)
set(ENV{HOMEBREW_PREFIX} ${brew})
set(APPLE 1)
set(CMAKE_PREFIX_PATH /earlier)
unset(OPENSSL_ROOT_DIR)
orrinvex_use_homebrew_kegs()
expect("versioned kegs" "${CMAKE_PREFIX_PATH}" "/earlier;${brew}/opt/icu4c@77;${brew}/opt/openssl@3")
expect("OpenSSL root" "${OPENSSL_ROOT_DIR}" "${brew}/opt/openssl@3")

# The unversioned link to the installed ICU comes first.
file(MAKE_DIRECTORY ${brew}/opt/icu4c)
set(CMAKE_PREFIX_PATH)
orrinvex_use_homebrew_kegs()
expect("unversioned keg" "${CMAKE_PREFIX_PATH}" "${brew}/opt/icu4c;${brew}/opt/openssl@3")

# No kegs installed, or not macOS: nothing changes.
set(ENV{HOMEBREW_PREFIX} ${WORK}/empty)
file(MAKE_DIRECTORY ${WORK}/empty/opt)
set(CMAKE_PREFIX_PATH)
orrinvex_use_homebrew_kegs()
expect("no kegs" "${CMAKE_PREFIX_PATH}" "")
set(ENV{HOMEBREW_PREFIX} ${brew})
unset(APPLE)
orrinvex_use_homebrew_kegs()
expect("not macOS" "${CMAKE_PREFIX_PATH}" "")

# A static link line: RE2's archive in place of -lre2, abseil's libraries and
# flags kept in order.
file(WRITE ${WORK}/re2/lib/libre2.a "")
set(RE2_STATIC_LDFLAGS -L${WORK}/re2/lib -lre2 -L${WORK}/absl/lib -labsl_base -labsl_strings
  -Wl,-framework,CoreFoundation)
set(RE2_STATIC_LIBRARY_DIRS ${WORK}/re2/lib ${WORK}/absl/lib)
orrinvex_static_link_line(line RE2 re2)
expect("RE2 with abseil" "${line}"
  "-L${WORK}/re2/lib;${WORK}/re2/lib/libre2.a;-L${WORK}/absl/lib;-labsl_base;-labsl_strings;-Wl,-framework,CoreFoundation")

# Every archive of ICU, in the order pkg-config lists them.
foreach(name icui18n icuuc icudata)
  file(WRITE ${WORK}/icu/lib/lib${name}.a "")
endforeach()
set(ICU_STATIC_LDFLAGS -lpthread -licui18n -licuuc -licudata -lm)
set(ICU_LIBRARY_DIRS ${WORK}/icu/lib)
orrinvex_static_link_line(line ICU icui18n icuuc icudata)
expect("ICU" "${line}"
  "-lpthread;${WORK}/icu/lib/libicui18n.a;${WORK}/icu/lib/libicuuc.a;${WORK}/icu/lib/libicudata.a;-lm")

# A missing archive: no static line, and the program falls back to the shared
# libraries with their -L.
set(ZZ_STATIC_LDFLAGS -L${WORK}/zz/lib -lzz)
set(ZZ_LDFLAGS -L${WORK}/zz/lib -lzz)
set(ZZ_LIBRARY_DIRS ${WORK}/zz/lib)
orrinvex_static_link_line(line ZZ zz)
expect("missing archive" "${line}" "")
set(libs -lfirst)
orrinvex_program_libs(libs ZZ zz)
expect("shared fallback" "${libs}" "-lfirst;-L${WORK}/zz/lib;-lzz")

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures} link settings check(s) failed")
endif()
message(STATUS "link settings: all checks passed")
