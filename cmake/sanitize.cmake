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
