# The public headers: what an application includes, as
# <velto_remote/NAME.h>. Each subsystem names its own with
# velto_public_headers() beside its target.
#
# They are installed flat into include/velto_remote/, so a quoted include
# inside one ("export.h") finds its neighbour there, as it finds it through
# the subsystem's include directory in the tree. The build tree holds the
# same flat directory, made of links to the sources and the generated
# message header: a program that compiles against it (the examples, the
# header check in src/) sees what an installed application sees, so a public
# header that reaches an internal one fails to compile there.
set(VELTO_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include CACHE INTERNAL "Staged public include directory")
set_property(GLOBAL PROPERTY VELTO_PUBLIC_HEADERS "")
file(REMOVE_RECURSE ${VELTO_PUBLIC_INCLUDE_DIR}/velto_remote)
file(MAKE_DIRECTORY ${VELTO_PUBLIC_INCLUDE_DIR}/velto_remote)

# velto_public_headers(FILE...): relative paths are taken from the calling
# directory's sources; a generated header is named by its absolute path and
# may not exist yet.
function(velto_public_headers)
  foreach(_header IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH _header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(GET _header FILENAME _name)
    set(_staged ${VELTO_PUBLIC_INCLUDE_DIR}/velto_remote/${_name})
    if(EXISTS ${_staged} OR IS_SYMLINK ${_staged})
      message(FATAL_ERROR "Two public headers are named ${_name}; the installed directory is flat")
    endif()
    file(CREATE_LINK ${_header} ${_staged} SYMBOLIC)
    set_property(GLOBAL APPEND PROPERTY VELTO_PUBLIC_HEADERS ${_header})
  endforeach()
endfunction()
