# What `cmake --install` puts down, and the two ways an application finds it:
# the CMake package VeltoRemote (find_package(VeltoRemote CONFIG), imported
# target VeltoRemote::velto_remote) and the pkg-config module velto_remote.
# Both carry the include directories and libraries of the dependencies that
# the public headers show, BoringSSL's non-default places among them, so an
# application needs no flag of its own; the include directories come as
# system ones (-isystem), which an application's warning flags do not reach.
# Both find the tree from their own place, so it may be moved as a whole.
# Included from src/, where the library targets are defined.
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

# pkg-config module. Its prefix is found from its own place (pkg-config's
# ${pcfiledir}), so that the installed tree may be moved as a whole.
file(RELATIVE_PATH _velto_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" _velto_pc_up "${_velto_pc_up}")
set(VELTO_PC_PREFIX "\${pcfiledir}/${_velto_pc_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velto_remote.pc.in ${PROJECT_BINARY_DIR}/velto_remote.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velto_remote.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
