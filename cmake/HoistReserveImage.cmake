# hoist_reserve_image(TARGET OUTPUT RANGES START-END... [IMAGE PATH]
#                     [VA_BITS N]): makes OUTPUT at build time (target
# TARGET, built by default), a copy of hoist's image that reserves each
# range at exec, written by hoist-reserve (hoist::reserve_tool; see
# hoist-reserve(1)).  IMAGE is the image to copy, hoist::loader by default;
# VA_BITS the user space the ranges are checked against, the
# architecture's smallest by default.  TARGET must not be the name OUTPUT
# has in the build directory (Ninja takes both for one).  For the installed
# package (find_package(hoist)) and for a project that builds hoist with
# add_subdirectory alike.
function(hoist_reserve_image target output)
  cmake_parse_arguments(R "" "IMAGE;VA_BITS" "RANGES" ${ARGN})
  if(NOT R_RANGES)
    message(FATAL_ERROR "hoist_reserve_image(${target}) names no RANGES")
  endif()
  set(depends $<TARGET_FILE:hoist::reserve_tool>)
  if(NOT R_IMAGE)
    set(R_IMAGE $<TARGET_FILE:hoist::loader>)
  endif()
  list(APPEND depends ${R_IMAGE})
  # In hoist's own build, the steps that put them where an install would.
  foreach(step hoist_reserve_tool_in_tree hoist_loader_in_tree)
    if(TARGET ${step})
      list(APPEND depends ${step})
    endif()
  endforeach()
  set(args)
  foreach(range IN LISTS R_RANGES)
    list(APPEND args --range ${range})
  endforeach()
  if(R_VA_BITS)
    list(APPEND args --va-bits ${R_VA_BITS})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND $<TARGET_FILE:hoist::reserve_tool> ${args} -o ${output} ${R_IMAGE}
    DEPENDS ${depends}
    COMMENT "Reserving ranges in ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
