# The paths of the build that the test programs and benchmarks are given (the source tree,
# the catalog root and the programs the build made, ...) reach them when they run, not in
# their objects (tests/support/BuildPaths.h): each definition of such a path on a test
# program, benchmark or test library, NAME="<a path in the checkout or the build folder>", becomes
# NAME=QUARN_BUILD_PATH(NAME), and the file "quarn-build-paths" of the build folder holds
# NAME=<the path>. The compile commands then hold no path of the checkout or of the build
# folder, so a fresh clone in another folder compiles the tests to the same objects as an
# earlier clone, which the compiler cache (its base folder set to the checkout) serves.
#
#   quarn_build_paths()   once every folder has made its programs (deferred)
include_guard(GLOBAL)
include(QuarnTestPrograms)

function(quarn_build_paths)
  quarn_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(names)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    if(NOT (target MATCHES "_(test|bench)$" OR target STREQUAL "quarn_test_harness"
            OR target STREQUAL "quarn_mariadb_test_server"))
      continue()
    endif()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      continue()
    endif()
    set(rewritten)
    foreach(definition IN LISTS definitions)
      if(definition MATCHES "^([A-Z0-9_]+)=\"(.*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(value "${CMAKE_MATCH_2}")
        string(FIND "${value}" "${CMAKE_SOURCE_DIR}/" in_source)
        string(FIND "${value}" "${CMAKE_BINARY_DIR}/" in_build)
        if(value STREQUAL CMAKE_SOURCE_DIR OR value STREQUAL CMAKE_BINARY_DIR OR in_source EQUAL 0
           OR in_build EQUAL 0 OR value MATCHES "^\\$<TARGET_FILE:[^>]+>$")
          if(DEFINED quarn_path_${name} AND NOT quarn_path_${name} STREQUAL value)
            message(FATAL_ERROR "the build path ${name} names ${quarn_path_${name}} for one program and ${value} "
                                "for ${target}: give the second one a name of its own")
          endif()
          set(quarn_path_${name} "${value}")
          list(APPEND names ${name})
          list(APPEND rewritten "${name}=QUARN_BUILD_PATH(${name})")
          continue()
        endif()
      endif()
      list(APPEND rewritten "${definition}")
    endforeach()
    set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${rewritten}")
  endforeach()
  set(content "")
  if(names)
    list(REMOVE_DUPLICATES names)
    list(SORT names)
    foreach(name IN LISTS names)
      string(APPEND content "${name}=${quarn_path_${name}}\n")
    endforeach()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/quarn-build-paths CONTENT "${content}")
endfunction()
