# What another project sees of hoist, said once for both ways in: a project
# that finds an installed hoist (find_package, through hoistConfig.cmake)
# and one that builds hoist with add_subdirectory get the same targets and
# variables from cmake/hoistTargets.cmake.in, and the same programs in the
# same places below the prefix or below hoist's build directory, which lays
# them out as an install does.  pkg-config's file names the same programs.

# hoist_export_program(NAME FILE DESTINATION DIR [RENAME NAME] DEPENDS TARGET
#                      [NO_INSTALL]): the program FILE, made by TARGET,
# installed as DIR/NAME (FILE's own name unless RENAME says otherwise; not
# by this call with NO_INSTALL, for a target that installs itself), copied
# to the same place below the build directory, and known to other projects
# as hoist::NAME and to pkg-config as NAME with "-" made "_".
function(hoist_export_program name)
  cmake_parse_arguments(P "NO_INSTALL" "FILE;DESTINATION;RENAME;DEPENDS" "" ${ARGN})
  if(NOT P_RENAME)
    get_filename_component(P_RENAME "${P_FILE}" NAME)
  endif()
  if(NOT P_NO_INSTALL)
    install(PROGRAMS ${P_FILE} DESTINATION ${P_DESTINATION} RENAME ${P_RENAME})
  endif()
  set(path ${P_DESTINATION}/${P_RENAME})
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/${path}
    COMMAND ${CMAKE_COMMAND} -E copy ${P_FILE} ${PROJECT_BINARY_DIR}/${path}
    DEPENDS ${P_DEPENDS} ${P_FILE}
    VERBATIM)
  add_custom_target(hoist_${name}_in_tree ALL DEPENDS ${PROJECT_BINARY_DIR}/${path})
  set_property(GLOBAL APPEND PROPERTY HOIST_EXPORTED_PROGRAMS "${name}" "${path}")
  string(REPLACE "-" "_" pc_name "${P_RENAME}")
  set_property(GLOBAL APPEND_STRING PROPERTY HOIST_PC_PROGRAMS "${pc_name}=\${exec_prefix}/${path}\n")
endfunction()

# hoist_export_names(): after every program is exported, writes
# cmake/hoistTargets.cmake into the build directory (the package installs
# it) and gives this build's names, to the project that added hoist with
# add_subdirectory as well.
macro(hoist_export_names)
  get_property(HOIST_EXPORTED_PROGRAMS GLOBAL PROPERTY HOIST_EXPORTED_PROGRAMS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/hoistTargets.cmake.in
                 ${PROJECT_BINARY_DIR}/cmake/hoistTargets.cmake @ONLY)
  set(_hoist_base ${PROJECT_BINARY_DIR})
  set(_hoist_include_dir ${PROJECT_SOURCE_DIR}/loader/include)
  set(_hoist_scope GLOBAL)
  include(${PROJECT_BINARY_DIR}/cmake/hoistTargets.cmake)
  set(_hoist_programs ${HOIST_EXPORTED_PROGRAMS})
  while(_hoist_programs)
    list(POP_FRONT _hoist_programs _hoist_name _hoist_path)
    add_dependencies(hoist::${_hoist_name} hoist_${_hoist_name}_in_tree)
  endwhile()
  if(NOT PROJECT_IS_TOP_LEVEL)
    foreach(_hoist_variable IN LISTS HOIST_EXPORTED_VARIABLES)
      set(${_hoist_variable} "${${_hoist_variable}}" PARENT_SCOPE)
    endforeach()
  endif()
  unset(_hoist_base)
  unset(_hoist_include_dir)
  unset(_hoist_scope)
  unset(_hoist_variable)
  unset(_hoist_programs)
  unset(_hoist_name)
  unset(_hoist_path)
endmacro()
