# Runs the crafted-file tests with HOIST_WRITE_CORPUS set, so that every
# file they make lands in DIR as a fuzz seed.  Their verdicts belong to their
# own tests; here only the files count.
#   cmake -DCRAFTED=<test binary> -DDIR=<dir> -P export_crafted.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOIST_WRITE_CORPUS=${DIR} ${CRAFTED} --gtest_brief=1
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
file(GLOB files ${DIR}/*)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "the crafted tests wrote no files into ${DIR} (exit ${rc})")
endif()
message(STATUS "${count} crafted files in ${DIR}")
