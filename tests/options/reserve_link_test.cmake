# cmake -DLINK=DRIVER;OPTIONS... -DOBJECTS=O... -DNM=NM -DLEAST=TOP -DDIR=DIR
#        -P reserve_link_test.cmake
#
# The link agrees with the configure check: hoist's objects link at the
# least top the configure step accepts, and at the page above the image's
# real end, RESERVE_START; at RESERVE_START itself, where the reserve would
# be empty, the link refuses the top with the linker script's message.
file(MAKE_DIRECTORY ${DIR})

# link(TOP RESULT_VAR OUTPUT_VAR): the objects linked at TOP into DIR/TOP.
function(link top result_var output_var)
  execute_process(
    COMMAND ${LINK} -Wl,--defsym=RESERVE_TOP=${top} ${OBJECTS} -o ${DIR}/${top}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

link(${LEAST} result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the least top configure accepts, ${LEAST}, does not link:\n${out}")
endif()

execute_process(COMMAND ${NM} ${DIR}/${LEAST} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT symbols MATCHES "([0-9a-f]+) [A-Za-z] RESERVE_START")
  message(FATAL_ERROR "no RESERVE_START in ${DIR}/${LEAST}:\n${symbols}")
endif()
math(EXPR start "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR above "${start} + 0x1000" OUTPUT_FORMAT HEXADECIMAL)
if(NOT start LESS LEAST)
  message(FATAL_ERROR "RESERVE_START ${start} is not below the least top ${LEAST}")
endif()

link(${above} result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a reserve of one page, up to ${above}, does not link:\n${out}")
endif()

set(refusal "RESERVE_TOP must lie above the end of hoist's image")
foreach(top ${start} 0x10000)
  link(${top} result out)
  string(FIND "${out}" "${refusal}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the link at ${top}, at or below RESERVE_START ${start}, was not "
                        "refused with \"${refusal}\" (status ${result}):\n${out}")
  endif()
endforeach()
