# PAGECRYPT_HARDEN (on by default) compiles and links everything, the two
# programs and the libraries, tests and benchmarks alike, with the hardening a
# Debian package is expected to have:
#   -D_FORTIFY_SOURCE=3, or 2 where the compiler or C library lacks level 3,
#       in optimised configurations only (-O2 and above): the checks need the
#       optimiser; without it they do nothing, and older glibc warns;
#   -fstack-protector-strong, -fstack-clash-protection and -fcf-protection
#       (x86) or its counterpart -mbranch-protection=standard (aarch64:
#       landing pads for indirect branches and signed return addresses),
#       each where the compiler takes it;
#   position-independent executables and -Wl,-z,relro,-z,now, on ELF targets
#       only: a PE executable for Windows has neither.
# Every flag is checked with the compiler in use, so that a cross build (for
# instance with mingw-w64) gets what its compiler and target support and
# nothing else.
#
# The sanitizer and fuzz builds (PAGECRYPT_SANITIZE, PAGECRYPT_FUZZ) leave out
# _FORTIFY_SOURCE: AddressSanitizer intercepts the string and memory functions
# itself, and the fortified variants bypass those interceptors, so that
# AddressSanitizer would miss faults there. The other flags stay in those
# builds.
option(PAGECRYPT_HARDEN "Compile and link with stack protection, _FORTIFY_SOURCE, PIE and full RELRO" ON)

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# A function, so that its working variables stay local; the compile and link
# options it adds belong to the directory that calls it and all below.
function(pagecrypt_harden)
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection
               -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "PAGECRYPT_HAS${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
      add_compile_options(${flag})
      # The stack protector may need a run-time library at link time (libssp
      # on Windows); the compiler driver adds it when it sees the flag there.
      if(flag STREQUAL "-fstack-protector-strong")
        add_link_options(${flag})
      endif()
    endif()
  endforeach()

  # The highest _FORTIFY_SOURCE level that this compiler and C library apply.
  # A level counts if a program that uses fortified functions builds at -O2
  # without a warning about _FORTIFY_SOURCE (glibc warns when the compiler
  # cannot do level 3; -U keeps a compiler that defines the macro itself from
  # warning of the redefinition) and, with glibc, if glibc applies that level:
  # before 2.34 it quietly applies 2 when asked for 3.
  set(fortify_level "")
  if(NOT PAGECRYPT_SANITIZE AND NOT PAGECRYPT_FUZZ)
    foreach(level 3 2)
      set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}")
      check_cxx_source_compiles("
        #include <cstdio>
        #include <cstring>
        #if defined(__USE_FORTIFY_LEVEL) && __USE_FORTIFY_LEVEL < ${level}
        #error the C library applies a lower level
        #endif
        int main(int argc, char **argv) {
          char buf[16];
          std::snprintf(buf, sizeof buf, \"%s\", argv[0]);
          std::memcpy(buf, argv[argc - 1], 1);
          return buf[0];
        }" PAGECRYPT_HAS_FORTIFY_${level} FAIL_REGEX "warning:.*_FORTIFY_SOURCE")
      unset(CMAKE_REQUIRED_FLAGS)
      if(PAGECRYPT_HAS_FORTIFY_${level})
        set(fortify_level ${level})
        break()
      endif()
    endforeach()
  endif()

  # The configurations that optimise at -O2 or above: the last -O option in
  # their flags decides, as it does for the compiler.
  set(optimised_configs)
  if(CMAKE_CONFIGURATION_TYPES)
    set(configs_known ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(configs_known "${CMAKE_BUILD_TYPE}")
  endif()
  foreach(config IN LISTS configs_known)
    string(TOUPPER "${config}" upper)
    string(REGEX MATCHALL "(^| )-O[^ ]*" opts " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
    list(POP_BACK opts last)
    string(STRIP "${last}" last)
    if(last MATCHES "^-O([2-9]|fast)$")
      list(APPEND optimised_configs "${config}")
    endif()
  endforeach()

  list(JOIN optimised_configs "," configs)
  if(fortify_level)
    set(fortify -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${fortify_level})
    if(CMAKE_CONFIGURATION_TYPES AND optimised_configs)
      add_compile_options("$<$<CONFIG:${configs}>:${fortify}>")
    elseif(optimised_configs)
      add_compile_options(${fortify})
    endif()
  endif()

  # What the install check demands of the installed programs: "all" of the
  # above, or "no-fortify" where _FORTIFY_SOURCE is left out on purpose. This
  # follows from the build's settings alone, not from the checks above, so
  # that a compiler or C library without _FORTIFY_SOURCE fails the install
  # check instead of lowering what it demands.
  if(PAGECRYPT_SANITIZE OR PAGECRYPT_FUZZ OR NOT optimised_configs)
    set(PAGECRYPT_HARDENING no-fortify PARENT_SCOPE)
  elseif(CMAKE_CONFIGURATION_TYPES)
    set(PAGECRYPT_HARDENING "$<IF:$<CONFIG:${configs}>,all,no-fortify>" PARENT_SCOPE)
  else()
    set(PAGECRYPT_HARDENING all PARENT_SCOPE)
  endif()

  # ELF only: CMake tells the format from the executable that the compiler
  # produced when CMake identified it, so a cross build for Windows is not ELF.
  # With CMAKE_POSITION_INDEPENDENT_CODE the executables are compiled with
  # -fPIE and linked with -pie, the static libraries compiled with -fPIC.
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
      set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
    else()
      message(WARNING "The linker cannot make position-independent executables:\n${pie_output}")
    endif()
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" PAGECRYPT_HAS_RELRO_NOW)
    if(PAGECRYPT_HAS_RELRO_NOW)
      add_link_options("LINKER:-z,relro,-z,now")
    endif()
  endif()
endfunction()

if(PAGECRYPT_HARDEN)
  pagecrypt_harden()
else()
  set(PAGECRYPT_HARDENING off)
endif()
