include(CMakePackageConfigHelpers)

install(TARGETS nubo tarvo EXPORT tarvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

file(GLOB NUBO_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/src/nubo/io/*.h)
install(FILES ${NUBO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nubo/io)
install(FILES ${TARVO_PUBLIC_HEADERS} ${TARVO_BUILD_INCLUDE}/tarvo/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo)

install(EXPORT tarvoTargets NAMESPACE tarvo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tarvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tarvoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)
# Before 1.0 a minor release may change the interface, so 0.2 is met only
# by 0.2.x.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tarvoConfigVersion.cmake
  VERSION ${tarvo_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tarvoConfig.cmake ${CMAKE_BINARY_DIR}/tarvoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH TARVO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tarvo.pc.in ${CMAKE_BINARY_DIR}/tarvo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
