# Cross-building for Windows on a Debian host: the header-only libraries and
# GoogleTest come from the host's packages.

# The host's config files would add the host's include folder, whose C
# library headers must never reach the Windows compiler: expose the two
# header trees alone. Found among the host's prefixes, or named with
# -DTARVO_HOST_JSON_INCLUDE=... and -DTARVO_HOST_CLI11_INCLUDE=...
find_path(TARVO_HOST_JSON_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH
  DOC "Host folder that holds nlohmann/json.hpp")
find_path(TARVO_HOST_CLI11_INCLUDE CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH
  DOC "Host folder that holds CLI/CLI.hpp")
set(TARVO_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TARVO_HOST_HEADERS})
function(tarvo_expose_host_tree tree folder)
  if(folder AND NOT EXISTS ${TARVO_HOST_HEADERS}/${tree})
    file(CREATE_LINK ${folder}/${tree} ${TARVO_HOST_HEADERS}/${tree} SYMBOLIC)
  endif()
endfunction()
tarvo_expose_host_tree(nlohmann "${TARVO_HOST_JSON_INCLUDE}")
tarvo_expose_host_tree(CLI "${TARVO_HOST_CLI11_INCLUDE}")

function(tarvo_host_header_package package target version)
  set(dir ${PROJECT_BINARY_DIR}/host-packages/${package})
  file(WRITE ${dir}/${package}Config.cmake
"if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${TARVO_HOST_HEADERS}\")
endif()
")
  # Any version asked for is met: the headers are the host's.
  file(WRITE ${dir}/${package}ConfigVersion.cmake
"set(PACKAGE_VERSION ${version})
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
  set(${package}_DIR ${dir} CACHE PATH "" FORCE)
endfunction()
tarvo_host_header_package(nlohmann_json nlohmann_json::nlohmann_json 3.0)
tarvo_host_header_package(CLI11 CLI11::CLI11 2.0)

# GoogleTest from its sources, built with this toolchain: found among the
# host's prefixes (share/ or src/), or named with -DTARVO_GTEST_SOURCE=...
if(TARVO_BUILD_TESTS)
  find_path(TARVO_GTEST_SOURCE googletest/CMakeLists.txt
    PATH_SUFFIXES src/googletest share/googletest src/gtest
    NO_CMAKE_FIND_ROOT_PATH DOC "GoogleTest sources")
  if(NOT TARVO_GTEST_SOURCE)
    message(FATAL_ERROR "No GoogleTest sources found; name them with -DTARVO_GTEST_SOURCE=DIR")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Static: a GoogleTest DLL linked with the static runtime would export
  # the runtime's symbols a second time.
  set(tarvo_shared ${BUILD_SHARED_LIBS})
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory(${TARVO_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(BUILD_SHARED_LIBS ${tarvo_shared})
  # Its own sources are not ours to warn about.
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
endif()
