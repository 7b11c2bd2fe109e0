# The "docs" target: the HTML reference from the installed headers, with
# Doxygen (scripts/docs). TARVO_DOCS_WERROR (on in CI) fails on any warning.
find_package(Doxygen QUIET OPTIONAL_COMPONENTS dot)
if(NOT DOXYGEN_FOUND)
  return()
endif()

# The headers as installed: include/ and the generated Version.h.
set(TARVO_DOCS_INPUT "")
foreach(h ${TARVO_PUBLIC_HEADERS} ${TARVO_BUILD_INCLUDE}/tarvo/Version.h ${NUBO_PUBLIC_HEADERS})
  string(APPEND TARVO_DOCS_INPUT " \"${h}\"")
endforeach()
# The front page is a Markdown file: Doxygen reads it only when it is among
# the inputs, and says nothing when it is not.
string(APPEND TARVO_DOCS_INPUT " \"${PROJECT_SOURCE_DIR}/docs/mainpage.md\"")
set(TARVO_DOCS_STRIP "${PROJECT_SOURCE_DIR}/include ${TARVO_BUILD_INCLUDE}")
set(TARVO_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
if(TARVO_DOCS_WERROR)
  set(TARVO_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(TARVO_DOCS_WARN_AS_ERROR NO)
endif()
if(DOXYGEN_DOT_FOUND)
  set(TARVO_DOCS_HAVE_DOT YES)
else()
  set(TARVO_DOCS_HAVE_DOT NO)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARVO_DOCS_OUTPUT}
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "API reference in ${TARVO_DOCS_OUTPUT}/html"
  VERBATIM)

# libtarvo-dev carries the reference once the docs target has built it
# (scripts/package does).
install(DIRECTORY ${TARVO_DOCS_OUTPUT}/html/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtarvo-dev/html COMPONENT dev OPTIONAL)
