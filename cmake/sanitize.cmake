# PAGECRYPT_SANITIZE builds everything, programs and tests alike, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Every finding ends the
# process at once (-fno-sanitize-recover=all), so a test that runs a program
# sees it fail. Meant for its own build folder, e.g.
#   cmake -S . -B build-asan -DPAGECRYPT_SANITIZE=ON
# The build type defaults to RelWithDebInfo there: -O1 keeps the heavier unit
# tests quick while the reports keep their line numbers.
option(PAGECRYPT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(PAGECRYPT_SANITIZE)
  set(pagecrypt_sanitize_flags
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${pagecrypt_sanitize_flags} -O1 -g)
  add_link_options(${pagecrypt_sanitize_flags})
endif()

# PAGECRYPT_FUZZ builds the libFuzzer targets of fuzz/ in a build folder of
# their own, with clang++:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DPAGECRYPT_FUZZ=ON
# Everything is compiled with coverage for the fuzzer and both sanitizers.
option(PAGECRYPT_FUZZ "Build the libFuzzer targets (clang++ only)" OFF)

if(PAGECRYPT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PAGECRYPT_FUZZ needs clang++: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(pagecrypt_fuzz_flags
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${pagecrypt_fuzz_flags} -O1 -g)
  add_link_options(${pagecrypt_fuzz_flags})
endif()

# PAGECRYPT_TSAN builds everything with ThreadSanitizer, for the tests of the
# block pipeline and the block loops, in a build folder of its own:
#   cmake -S . -B build-tsan -DPAGECRYPT_TSAN=ON
option(PAGECRYPT_TSAN "Build with ThreadSanitizer" OFF)

if(PAGECRYPT_TSAN)
  if(PAGECRYPT_SANITIZE)
    message(FATAL_ERROR "PAGECRYPT_TSAN and PAGECRYPT_SANITIZE need build folders of their own")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=thread)
endif()
