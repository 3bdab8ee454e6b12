# libFuzzer harnesses: a build tree of their own, made with clang and
# -DVELTO_FUZZ=ON, instruments everything for coverage with ASan and UBSan;
# `cmake --build DIR --target fuzzers` builds the harnesses, which
# scripts/fuzz.sh runs from their committed seed corpora.
option(VELTO_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(VELTO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(VELTO_SANITIZE)
    message(FATAL_ERROR "VELTO_FUZZ brings its own sanitizers; leave VELTO_SANITIZE empty")
  endif()
  set(_velto_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${_velto_fuzz_flags})
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

# velto_add_fuzzer(NAME SOURCES... LIBS...): one harness, NAME_fuzzer, whose
# seed corpus is corpus/NAME beside its source.
function(velto_add_fuzzer name)
  if(NOT VELTO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(FUZZ "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_fuzzer ${FUZZ_SOURCES})
  target_link_libraries(${name}_fuzzer PRIVATE ${FUZZ_LIBS})
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name}_fuzzer)
endfunction()
