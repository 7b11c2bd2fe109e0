# Manual pages made from the programs' own --help and --version by help2man:
# man/help_text.py shows help2man the usage and options and turns the rest of
# the help (each command's help, examples, exit codes) into an include file;
# the hand-written sections are in man/. Only where the programs run on this
# machine.
find_program(TARVO_HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT TARVO_HELP2MAN OR NOT Python3_FOUND OR CMAKE_CROSSCOMPILING)
  message(STATUS "tarvo: no manual pages (help2man or python3 missing, or cross-building)")
  return()
endif()

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
set(TARVO_HELP_TEXT ${PROJECT_SOURCE_DIR}/man/help_text.py)

function(tarvo_manual target page)
  set(out ${PROJECT_BINARY_DIR}/man/${page}.1)
  set(generated ${PROJECT_BINARY_DIR}/man/${page}-help.h2m)
  set(include ${PROJECT_SOURCE_DIR}/man/${page}.h2m)
  # Installed compressed, as Debian wants them; -n keeps the build repeatable.
  add_custom_command(OUTPUT ${out} ${out}.gz
    COMMAND ${Python3_EXECUTABLE} ${TARVO_HELP_TEXT} h2m $<TARGET_FILE:${target}> > ${generated}
    COMMAND ${TARVO_HELP2MAN} --no-info --include=${include} --include=${generated} --output=${out}
      "${Python3_EXECUTABLE} ${TARVO_HELP_TEXT} help2man $<TARGET_FILE:${target}>"
    COMMAND gzip -9nkf ${out}
    DEPENDS ${target} ${include} ${TARVO_HELP_TEXT}
    COMMENT "Manual page ${page}(1)"
    VERBATIM)
  add_custom_target(${page}-manual ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  if(TARVO_BUILD_TESTS)
    # Every option the program's help lists (its commands' too) is in the page,
    # its examples use only those, and no heading shows twice.
    add_test(NAME man_${page}_options
      COMMAND ${Python3_EXECUTABLE} ${TARVO_HELP_TEXT} options $<TARGET_FILE:${target}> ${out})
    set_tests_properties(man_${page}_options PROPERTIES TIMEOUT 60)
  endif()
endfunction()

tarvo_manual(tarvo_cli tarvo)
tarvo_manual(tarvo-sim tarvo-sim)

if(TARVO_BUILD_TESTS)
  # docs/tool.md's synopsis is the tool's help, regenerated with --update.
  add_test(NAME docs_tool_synopsis
    COMMAND ${Python3_EXECUTABLE} ${TARVO_HELP_TEXT} synopsis $<TARGET_FILE:tarvo_cli>
      --check ${PROJECT_SOURCE_DIR}/docs/tool.md)
  set_tests_properties(docs_tool_synopsis PROPERTIES TIMEOUT 60)
endif()
