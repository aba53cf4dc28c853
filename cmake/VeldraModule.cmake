# A driver module: a shared object loaded by the executive that exports only DriverEntry.
function(veldra_driver_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kernel_services ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${VELDRA_MODULE_DIR}
    INSTALL_RPATH "$ORIGIN/..")
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/driver.map -Wl,--no-undefined)
  install(TARGETS ${name} LIBRARY DESTINATION ${VELDRA_INSTALL_MODULE_DIR})
endfunction()

# Adds every subdirectory of the current one that has its own CMakeLists.txt, except those
# named in VELDRA_EXCLUDE_DIRS (so a part and its tests can be left out together).
function(veldra_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(child IN_LIST VELDRA_EXCLUDE_DIRS)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
