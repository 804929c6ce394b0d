# A short fuzz run from the seed corpus: new inputs go to a fresh WORK
# directory, a crashing input to WORK/crash-*.
#   cmake -DFUZZER=<hoist_fuzz_plan> -DWORK=<dir> -DSECONDS=45
#         -DCORPORA=<dir:dir...> -P run_short.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
string(REPLACE ":" ";" corpora "${CORPORA}")
set(dirs)
foreach(d IN LISTS corpora)
  if(IS_DIRECTORY "${d}")
    list(APPEND dirs ${d})
  endif()
endforeach()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/corpus ${dirs}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB artifacts ${WORK}/crash-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "fuzz run failed (exit ${rc}); inputs: ${artifacts}")
endif()
