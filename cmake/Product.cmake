# Product code (subsystems 1-7) is kernel-style C++: no exceptions, no RTTI, warnings are errors, and
# only the standard headers in cmake/allowed_std_headers.txt. pellmor_product_library() applies that.

set(PELLMOR_PRODUCT_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra -Werror)

# The header rule is checked on every build: a stamp per library, redone whenever a source changes.
function(pellmor_check_includes target)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSTAMP=${stamp} -DALLOWED=${PROJECT_SOURCE_DIR}/cmake/allowed_std_headers.txt
            "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake ${PROJECT_SOURCE_DIR}/cmake/allowed_std_headers.txt
    COMMENT "Checking standard headers of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# pellmor_product_library(name dir): every .cpp/.h of dir becomes one static library.
function(pellmor_product_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(${name} STATIC ${srcs} ${hdrs})
    target_compile_options(${name} PRIVATE ${PELLMOR_PRODUCT_FLAGS})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(srcs OR hdrs)
    if(srcs)
      pellmor_check_includes(${name} ${srcs} ${hdrs})
    endif()
  endif()
endfunction()

# Product libraries see platform/include and, where given, other product folders' headers.
function(pellmor_link_product name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_link_libraries(${name} ${scope} platform_headers)
  if(ARGN)
    target_include_directories(${name} ${scope} ${ARGN})
  endif()
endfunction()

# Adds every child folder of the current one that has a CMakeLists.txt (tests, bench, fuzz, tools areas).
function(pellmor_add_child_folders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
