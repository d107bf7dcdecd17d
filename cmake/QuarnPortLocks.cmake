# Tests that share a fixed port run one at a time: ctest gives every test that the named
# programs' discovery files (in the current binary folder) list the same RESOURCE_LOCK.
#
#   quarn_port_lock(<lock name> <test program>...)
function(quarn_port_lock lock)
  set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${lock}.cmake)
  file(WRITE ${lock_file} "
foreach(program ${ARGN})
  set(tests_file \"${CMAKE_CURRENT_BINARY_DIR}/\${program}[1]_tests.cmake\")
  if(EXISTS \"\${tests_file}\")
    file(STRINGS \"\${tests_file}\" added REGEX \"^add_test\")
    foreach(line IN LISTS added)
      if(line MATCHES \"^add_test\\\\(\\\\[=\\\\[([^]]+)\\\\]=\\\\]\")
        set_tests_properties(\"\${CMAKE_MATCH_1}\" PROPERTIES RESOURCE_LOCK ${lock})
      endif()
    endforeach()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
endfunction()
