# The compile options of the test programs' own sources (the *_test programs and the test
# kits they link), wherever a folder made them.
#
# In an optimised build (RelWithDebInfo) they compile at -O1 with line tables only (-g1):
# about a third less compile time than -O2 -g for a test source, whose gtest and gmock
# expansions are most of its code, and a fifth of its object size, which the links of the
# programs read. Nothing a test checks depends on it: speed is measured by the
# benchmarks, which keep the build's flags, and so does every library the tests run. Stack
# traces (the sanitizers', a debugger's) still have files and lines.
function(quarn_collect_targets directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    quarn_collect_targets(${child} child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quarn_test_program_options)
  quarn_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if((type STREQUAL "EXECUTABLE" AND target MATCHES "_test$")
       OR target STREQUAL "quarn_test_harness" OR target STREQUAL "quarn_mariadb_test_server")
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
    endif()
  endforeach()
endfunction()
