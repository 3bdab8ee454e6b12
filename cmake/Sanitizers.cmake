# One sanitizer family per build tree: ASan with UBSan, or TSan.
if(VELTO_SANITIZE STREQUAL "address")
  set(_velto_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VELTO_SANITIZE STREQUAL "thread")
  set(_velto_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELTO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTO_SANITIZE must be empty, 'address' or 'thread', not '${VELTO_SANITIZE}'")
endif()

if(_velto_san_flags)
  add_compile_options(${_velto_san_flags})
  add_link_options(${_velto_san_flags})
endif()
