include(CMakePackageConfigHelpers)

# Components, one per package (cmake/Package.cmake): each library's runtime,
# "dev" for building against them, "tools" for the programs.
foreach(lib nubo tarvo)
  install(TARGETS ${lib} EXPORT tarvoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${lib} NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${lib}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(FILES ${NUBO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nubo/io COMPONENT dev)
install(FILES ${TARVO_PUBLIC_HEADERS} ${TARVO_BUILD_INCLUDE}/tarvo/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo COMPONENT dev)

# The examples with the CMakeLists.txt that builds them against this install.
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/object_example.cpp
  ${PROJECT_SOURCE_DIR}/examples/flat_example.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

install(EXPORT tarvoTargets NAMESPACE tarvo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarvoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)
# Before 1.0 a minor release may change the interface, so 0.2 is met only
# by 0.2.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvoConfigVersion.cmake
  VERSION ${tarvo_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvoConfig.cmake ${PROJECT_BINARY_DIR}/tarvoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo COMPONENT dev)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH TARVO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
# A static build tells the compiler so (no DLL imports) and names the
# system libraries the archives need.
set(TARVO_PC_CFLAGS "")
set(TARVO_PC_LIBS_PRIVATE "")
if(NOT BUILD_SHARED_LIBS)
  set(TARVO_PC_CFLAGS " -DTARVO_STATIC -DNUBO_STATIC")
  if(WIN32)
    set(TARVO_PC_LIBS_PRIVATE " -lws2_32 -ladvapi32")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarvo.pc.in ${PROJECT_BINARY_DIR}/tarvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
