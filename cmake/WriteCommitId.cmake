# Writes the short commit id of the source tree to OUTPUT, without a line break, when git and
# a repository are there; the file is rewritten only when the id changed.
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE result ERROR_QUIET)
if(result EQUAL 0 AND commit)
  set(old "")
  if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
  endif()
  if(NOT old STREQUAL commit)
    file(WRITE ${OUTPUT} "${commit}")
  endif()
endif()
