# hoist_reserve_image(TARGET OUTPUT RANGES START-END... [IMAGE PATH]
#                     [VA_BITS N]): makes OUTPUT at build time (target
# TARGET, built by default), a copy of hoist's image that reserves each
# range at exec, written by hoist-reserve (see hoist-reserve(1)).  IMAGE is
# the image to copy, hoist's delivered one by default; VA_BITS the user
# space the ranges are checked against, the architecture's smallest by
# default.  TARGET must not be the name OUTPUT has in the build directory
# (Ninja takes both for one).  For the installed package (find_package(hoist)) and for a
# project that builds hoist with add_subdirectory alike.
function(hoist_reserve_image target output)
  cmake_parse_arguments(R "" "IMAGE;VA_BITS" "RANGES" ${ARGN})
  get_property(tool GLOBAL PROPERTY HOIST_RESERVE_TOOL)
  get_property(depends GLOBAL PROPERTY HOIST_RESERVE_DEPENDS)
  if(NOT R_IMAGE)
    get_property(R_IMAGE GLOBAL PROPERTY HOIST_RESERVE_DEFAULT_IMAGE)
  endif()
  if(NOT R_RANGES)
    message(FATAL_ERROR "hoist_reserve_image(${target}) names no RANGES")
  endif()
  set(args)
  foreach(range IN LISTS R_RANGES)
    list(APPEND args --range ${range})
  endforeach()
  if(R_VA_BITS)
    list(APPEND args --va-bits ${R_VA_BITS})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${tool} ${args} -o ${output} ${R_IMAGE}
    DEPENDS ${R_IMAGE} ${depends}
    COMMENT "Reserving ranges in ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
