# The layout facts the build shares with hoist's sources, read from the
# headers that say them (loader/include/hoist_layout.h, the architecture's
# arch.h, loader/stage.h), so that each is written once.

# hoist_read_define(FILE NAME VAR): VAR is the value of "#define NAME VALUE"
# in FILE (a number, or a string without its quotes); a FILE without that
# line stops the configure.
function(hoist_read_define file name var)
  file(STRINGS ${file} lines REGEX "^#define ${name} ")
  if(NOT lines MATCHES "^#define ${name} \"?([^\"]*)\"?$")
    message(FATAL_ERROR "${file} does not define ${name}")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

# hoist_read_layout(LOADER_DIR ARCH): HOIST_TEXT_START, HOIST_RESERVE_HEADER,
# HOIST_IMAGE_PHNUM, HOIST_MAX_RANGES, HOIST_DYNAMIC_LINKER (the machine's
# dynamic linker) and HOIST_STAGES (the names of the stages of a start, in
# order) in the caller's scope.
macro(hoist_read_layout loader_dir arch)
  foreach(fact TEXT_START RESERVE_HEADER IMAGE_PHNUM MAX_RANGES)
    hoist_read_define(${loader_dir}/include/hoist_layout.h HOIST_${fact} HOIST_${fact})
  endforeach()
  hoist_read_define(${loader_dir}/arch/${arch}/arch.h HOIST_ARCH_INTERP HOIST_DYNAMIC_LINKER)
  # The stage list: one "X(Name, name)" each, in order.
  file(READ ${loader_dir}/stage.h stage_text)
  string(REGEX MATCHALL "\n *X\\([A-Za-z]+, [a-z]+\\)" stage_entries "${stage_text}")
  set(HOIST_STAGES)
  foreach(entry IN LISTS stage_entries)
    string(REGEX REPLACE ".*, ([a-z]+)\\)" "\\1" stage "${entry}")
    list(APPEND HOIST_STAGES ${stage})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${loader_dir}/stage.h)
endmacro()

# hoist_preprocess_script(SCRIPT OUTPUT): the linker script SCRIPT run
# through the C preprocessor into OUTPUT, at configure time (and again
# whenever SCRIPT or hoist_layout.h changes), so that it reads
# hoist_layout.h as the code does.  Nothing is predefined: a name such as
# "linux" stays itself.
function(hoist_preprocess_script script output)
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -E -P -undef -nostdinc -x c
            -I${PROJECT_SOURCE_DIR}/loader/include ${script} -o ${output}
    RESULT_VARIABLE status
    ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Cannot preprocess ${script}:\n${errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${script} ${PROJECT_SOURCE_DIR}/loader/include/hoist_layout.h)
endfunction()
