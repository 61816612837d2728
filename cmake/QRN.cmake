# qrn_library(<name> [FOLDERS <folders...>] [DEPS <targets...>])
# Builds every .cpp under src/<folder> (default: the folder named like the library) into the static library
# <name>. A folder under another library's folder that is a library of its own (src/relay/server) is left
# to that library. A folder's main.cpp is the entry of an executable, never part of the library. A library
# with no sources yet still gets an (empty) archive, so that others may list it.
# DEPS name only lower libraries (CONTRIBUTING.md): CMake then refuses a cycle between them, and
# scripts/check_layers.py refuses an include that reaches up.
function(qrn_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS ${name})
  endif()
  get_property(all_folders GLOBAL PROPERTY QRN_ALL_FOLDERS)
  set(sources "")
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp"
         "${PROJECT_SOURCE_DIR}/src/${folder}/*.c")
    foreach(other ${all_folders})
      string(FIND "${other}" "${folder}/" at)
      if(at EQUAL 0)
        list(FILTER found EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${other}/")
      endif()
    endforeach()
    list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND sources ${found})
    string(REPLACE "/" "_" key "${folder}")
    set_property(GLOBAL PROPERTY QRN_LIBRARY_OF_${key} ${name})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
  else()
    add_library(${name} STATIC "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QRN_LIBRARIES ${name})
endfunction()

# qrn_folders(<folders...>): every folder that belongs to some library, declared before the libraries so
# that a parent folder's glob can leave out a nested library's folder.
function(qrn_folders)
  set_property(GLOBAL PROPERTY QRN_ALL_FOLDERS ${ARGN})
endfunction()

# qrn_tests(<folder> [DEPS <targets...>])
# Each tests/<folder>/<Name>Test.cpp becomes its own GoogleTest executable,
# <folder>_<Name>Test, linked to the library that owns src/<folder>; its tests carry the
# CTest label <folder>. One executable per file keeps a broken test file from
# holding up the others.
function(qrn_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*Test.cpp")
  string(REPLACE "/" "_" key "${name}")
  get_property(lib GLOBAL PROPERTY QRN_LIBRARY_OF_${key})
  if(NOT lib)
    message(FATAL_ERROR "tests/${name}: no library owns src/${name}")
  endif()
  foreach(src ${sources})
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${key}_${stem}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${lib} ${ARG_DEPS} qrn_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${name}"
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()
