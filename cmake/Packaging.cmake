# What `cmake --install` puts down, and the two ways an application finds it:
# the CMake package VeltoRemote (find_package(VeltoRemote CONFIG), imported
# target VeltoRemote::velto_remote) and the pkg-config module velto_remote.
# Both carry the include directories and libraries of the dependencies that
# the public headers show, BoringSSL's non-default places among them, so an
# application needs no flag of its own. Included from src/, where the
# library targets are defined.
include(CMakePackageConfigHelpers)

set(VELTO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeltoRemote)
get_property(_velto_public_headers GLOBAL PROPERTY VELTO_PUBLIC_HEADERS)

# Every public header compiles on its own against the staged public
# directory and the dependencies' headers alone, as in an application.
set(_velto_header_checks "")
foreach(_header IN LISTS _velto_public_headers)
  cmake_path(GET _header FILENAME _name)
  set(_check ${PROJECT_BINARY_DIR}/public_header_check/${_name}.cc)
  file(CONFIGURE OUTPUT ${_check} CONTENT "#include <velto_remote/${_name}>\n")
  list(APPEND _velto_header_checks ${_check})
endforeach()
add_library(velto_public_header_check OBJECT ${_velto_header_checks})
target_link_libraries(velto_public_header_check PRIVATE velto_remote)

install(TARGETS velto_remote velto_remote_proto EXPORT VeltoRemoteTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${_velto_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velto_remote)

# CMake package. The dependencies outside protobuf (which has its own
# module) have no package of their own; the config names their files.
set(VELTO_DEPENDENCY_INCLUDE_DIRS ${BORINGSSL_INCLUDE_DIR} ${FFNVCODEC_INCLUDE_DIRS})
# The protobuf release series this build was made with (its headers must
# match the generated code).
string(REGEX MATCH "^[0-9]+\\.[0-9]+" VELTO_PROTOBUF_VERSION "${Protobuf_VERSION}")
install(EXPORT VeltoRemoteTargets NAMESPACE VeltoRemote:: DESTINATION ${VELTO_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeltoRemoteConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VeltoRemoteConfig.cmake INSTALL_DESTINATION ${VELTO_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VeltoRemoteConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VeltoRemoteConfig.cmake ${PROJECT_BINARY_DIR}/VeltoRemoteConfigVersion.cmake
  DESTINATION ${VELTO_CMAKE_PACKAGE_DIR})

# pkg-config module. Its prefix is the one given to `cmake --install`
# (--prefix), known only then, so the file is finished at install time;
# every other value is filled in now.
set(VELTO_PC_PREFIX "@VELTO_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velto_remote.pc.in ${PROJECT_BINARY_DIR}/velto_remote.pc.in @ONLY)
install(CODE "
  set(VELTO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(_velto_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/velto_remote.pc\")
  message(STATUS \"Installing: \${_velto_pc}\")
  configure_file(\"${PROJECT_BINARY_DIR}/velto_remote.pc.in\" \"\${_velto_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_velto_pc}\")
")
