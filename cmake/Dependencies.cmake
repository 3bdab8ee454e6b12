# Every dependency comes from Debian packages installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=0.12)
pkg_check_modules(EVENT_CORE REQUIRED IMPORTED_TARGET libevent_core>=2.1)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(FFNVCODEC REQUIRED IMPORTED_TARGET ffnvcodec>=11.1)
find_package(ZLIB REQUIRED)

# BoringSSL: Debian ships it for its Android tools, beside (not instead of)
# the system OpenSSL. Link it by full path and never mix it with OpenSSL.
set(BORINGSSL_INCLUDE_DIR /usr/include/android CACHE PATH "BoringSSL headers")
set(BORINGSSL_LIB_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android CACHE PATH "BoringSSL libraries")
foreach(_lib crypto ssl)
  if(NOT EXISTS ${BORINGSSL_LIB_DIR}/lib${_lib}.so)
    message(FATAL_ERROR "BoringSSL lib${_lib}.so not found in ${BORINGSSL_LIB_DIR}; run scripts/setup.sh")
  endif()
  add_library(boringssl::${_lib} SHARED IMPORTED)
  set_target_properties(boringssl::${_lib} PROPERTIES
    IMPORTED_LOCATION ${BORINGSSL_LIB_DIR}/lib${_lib}.so
    IMPORTED_SONAME lib${_lib}.so.0
    INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR})
endforeach()
set_target_properties(boringssl::ssl PROPERTIES INTERFACE_LINK_LIBRARIES boringssl::crypto)
list(APPEND CMAKE_BUILD_RPATH ${BORINGSSL_LIB_DIR})
list(APPEND CMAKE_INSTALL_RPATH ${BORINGSSL_LIB_DIR})

if(VELTO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELTO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
