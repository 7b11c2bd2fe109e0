# Packages with CPack (scripts/package): Debian packages on Linux, one per
# component, and one zip of everything from the Windows cross-build.
#   libnubo-0-0, libtarvo-0-0  the runtime libraries, named after their SONAMEs
#   libtarvo-dev               headers, CMake package, pkg-config file, examples
#   tarvo                      the tool and the stand-in with their manual pages
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VENDOR "The tarvo developers")
set(CPACK_PACKAGE_CONTACT ${TARVO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${tarvo_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library for reading and writing X-Plane datarefs")
  set(CPACK_PACKAGE_FILE_NAME tarvo-${tarvo_VERSION}-windows-x86_64)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Our own libraries are found in the package being built, not the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/nubo/io ${PROJECT_BINARY_DIR}/src/client)

# The shared libraries lie where the loader looks: ldconfig runs through
# its trigger.
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# First line: the summary; then the long description in paragraphs.
set(TARVO_DEB_ABOUT
"tarvo lets a program read and write the variables (datarefs) of a running
X-Plane flight simulator and use a few of its services, through the
simulator's remote-access plugin, over a local channel or TCP.")

# The components this build installs; "tools" and "python" only where built.
get_cmake_property(installed COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(c nubo tarvo dev tools python)
  if(c IN_LIST installed)
    list(APPEND CPACK_COMPONENTS_ALL ${c})
  endif()
endforeach()

# tarvo_deb_component(COMPONENT PACKAGE SECTION DEPENDS SUMMARY TEXT)
macro(tarvo_deb_component component package section depends summary text)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${C}_DEPENDS ${depends})
  set(CPACK_COMPONENT_${C}_DESCRIPTION "${summary}\n${TARVO_DEB_ABOUT}\n\n${text}")
endmacro()

set(so ${TARVO_SOVERSION})
tarvo_deb_component(nubo libnubo-${so}-${so} libs ""
  "stream transport of the tarvo client library"
  "This package holds libnubo, the transport over the local channel and TCP.")
tarvo_deb_component(tarvo libtarvo-${so}-${so} libs "nubo"
  "client library for X-Plane's remote-access plugin"
  "This package holds the shared library, with its C++ and C interfaces.")
tarvo_deb_component(dev libtarvo-dev libdevel "tarvo;nubo"
  "client library for X-Plane's remote-access plugin (development files)"
  "This package holds the headers, the CMake package, the pkg-config file
and two examples to build against them.")
tarvo_deb_component(tools tarvo utils "tarvo;nubo"
  "command-line tool and simulator stand-in for tarvo"
  "This package holds tarvo, which reads, writes and watches datarefs from
the shell, and tarvo-sim, a stand-in for the plugin to test against.")
tarvo_deb_component(python python3-tarvo python "tarvo;nubo"
  "Python bindings of the tarvo client library"
  "This package holds the tarvo module, over the library's C interface.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_NUBO_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_TARVO_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)

# Debian wants a copyright file and a changelog in each package's own
# documentation folder; scripts/package turns them on.
if(TARVO_DEBIAN_DOCS)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "\n$" "" licence "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REGEX REPLACE "\n" "\n " licence "${licence}")
  set(copyright ${PROJECT_BINARY_DIR}/debian/copyright)
  file(WRITE ${copyright}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarvo

Files: *
Copyright: 2026 The tarvo developers
License: Expat
 ${licence}
")
  string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog ${PROJECT_BINARY_DIR}/debian/changelog)
  file(WRITE ${changelog}
"tarvo (${tarvo_VERSION}) unstable; urgency=medium

  * Release ${tarvo_VERSION}; see CHANGELOG.md in the sources.

 -- ${CPACK_PACKAGE_CONTACT}  ${when}
")
  execute_process(COMMAND gzip -9nf ${changelog})
  foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} c)
    install(FILES ${copyright} ${changelog}.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${c}_PACKAGE_NAME} COMPONENT ${component})
  endforeach()
endif()

include(CPack)
