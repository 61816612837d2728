# qrn_library(<folder> DEPS <targets...>)
# Builds src/<folder>/*.cpp into the static library <folder>. A folder that has
# no sources yet still gets an (empty) library, so that others may list it.
function(qrn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp"
       "${PROJECT_SOURCE_DIR}/src/${name}/*.c")
  string(REPLACE "/" "_" target "${name}")
  if(sources)
    add_library(${target} STATIC ${sources})
  else()
    add_library(${target} STATIC "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  # The libraries form one dependency cycle; a chain through it may need
  # more than the default two passes of the linker.
  set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  set_property(GLOBAL APPEND PROPERTY QRN_LIBRARIES ${target})
endfunction()

# qrn_tests(<folder> [DEPS <targets...>])
# Each tests/<folder>/<Name>Test.cpp becomes its own GoogleTest executable,
# <folder>_<Name>Test, linked to the folder's library; its tests carry the
# CTest label <folder>. One executable per file keeps a broken test file from
# holding up the others.
function(qrn_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*Test.cpp")
  string(REPLACE "/" "_" lib "${name}")
  foreach(src ${sources})
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${lib}_${stem}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${lib} ${ARG_DEPS} qrn_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${name}"
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()
