# Manual pages made from the programs' own --help and --version by help2man, with the
# hand-written sections in man/. Only where the programs run on this machine.
find_program(TARVO_HELP2MAN help2man)
if(NOT TARVO_HELP2MAN OR CMAKE_CROSSCOMPILING)
  message(STATUS "tarvo: no manual pages (help2man missing or cross-building)")
  return()
endif()

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)

function(tarvo_manual target page)
  set(out ${PROJECT_BINARY_DIR}/man/${page}.1)
  set(include ${PROJECT_SOURCE_DIR}/man/${page}.h2m)
  # Installed compressed, as Debian wants them; -n keeps the build repeatable.
  add_custom_command(OUTPUT ${out} ${out}.gz
    COMMAND ${TARVO_HELP2MAN} --no-info --include=${include} --output=${out} $<TARGET_FILE:${target}>
    COMMAND gzip -9nkf ${out}
    DEPENDS ${target} ${include}
    COMMENT "Manual page ${page}(1)"
    VERBATIM)
  add_custom_target(${page}-manual ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()

tarvo_manual(tarvo_cli tarvo)
tarvo_manual(tarvo-sim tarvo-sim)
