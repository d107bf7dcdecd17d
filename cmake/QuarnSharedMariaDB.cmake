# One MariaDB server for the whole test run (tests/mariadb/MariaDBTestServer.h): every test
# of a test program that links the private server's library requires the ctest fixture
# "quarn_mariadb_shared", whose setup starts the server's keeper (MariaDBSharedServer start)
# and whose cleanup stops it, and finds it through QUARN_MARIADB_SHARED_RUNS. ctest adds the
# setup and the cleanup to any selection of tests (-R, -L) that needs them. The tests that
# keep a server of their own say so in their source (KeepOwnMariaDBServer); the tests of the
# private server's own start (MariaDBTestServer_test) and the benchmarks keep theirs.
#
#   quarn_shared_mariadb_server()   in the folder that makes quarn_mariadb_test_server: the
#                                   keeper and the fixture's two tests
#   quarn_shared_mariadb_tests()    once every folder has made its programs (deferred)
#
# -DQUARN_SHARED_MARIADB=OFF gives every test program a server of its own again (as when it
# runs by hand), for a look at a test that may depend on what others do on the server.
option(QUARN_SHARED_MARIADB "The test programs share one MariaDB server for the test run" ON)
set(QUARN_MARIADB_SHARED_RUNS ${CMAKE_BINARY_DIR}/mariadb-shared)

function(quarn_shared_mariadb_server)
  add_executable(MariaDBSharedServer ${CMAKE_SOURCE_DIR}/tests/mariadb/MariaDBSharedServer.cpp)
  target_link_libraries(MariaDBSharedServer PRIVATE quarn_mariadb_test_server)
  if(NOT QUARN_SHARED_MARIADB)
    return()
  endif()
  add_test(NAME MariaDBSharedServerStart COMMAND MariaDBSharedServer start ${QUARN_MARIADB_SHARED_RUNS})
  add_test(NAME MariaDBSharedServerStop COMMAND MariaDBSharedServer stop ${QUARN_MARIADB_SHARED_RUNS})
  set_tests_properties(MariaDBSharedServerStart PROPERTIES FIXTURES_SETUP quarn_mariadb_shared TIMEOUT 600
                                                           LABELS MariaDBSharedServer)
  set_tests_properties(MariaDBSharedServerStop PROPERTIES FIXTURES_CLEANUP quarn_mariadb_shared TIMEOUT 300
                                                          LABELS MariaDBSharedServer)
endfunction()

function(quarn_shared_mariadb_tests)
  if(NOT QUARN_SHARED_MARIADB OR NOT TARGET quarn_mariadb_test_server)
    return()
  endif()
  quarn_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(folders)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT target MATCHES "_test$" OR target STREQUAL "MariaDBTestServer_test")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT "quarn_mariadb_test_server" IN_LIST libraries)
      continue()
    endif()
    get_target_property(folder ${target} BINARY_DIR)
    get_target_property(source_folder ${target} SOURCE_DIR)
    if(NOT folder IN_LIST folders)
      list(APPEND folders ${folder})
      set(programs_${folder})
      set(source_${folder} ${source_folder})
    endif()
    list(APPEND programs_${folder} ${target})
  endforeach()
  # Each folder's include file gives the tests its programs' discovery files list (read before
  # it) the fixture and the variable.
  foreach(folder IN LISTS folders)
    set(include_file ${folder}/quarn_mariadb_shared.cmake)
    file(WRITE ${include_file} "
foreach(program ${programs_${folder}})
  set(tests_file \"${folder}/\${program}[1]_tests.cmake\")
  if(EXISTS \"\${tests_file}\")
    file(STRINGS \"\${tests_file}\" added REGEX \"^add_test\")
    foreach(line IN LISTS added)
      if(line MATCHES \"^add_test\\\\(\\\\[=\\\\[([^]]+)\\\\]=\\\\]\")
        set_tests_properties(\"\${CMAKE_MATCH_1}\" PROPERTIES FIXTURES_REQUIRED quarn_mariadb_shared
          ENVIRONMENT_MODIFICATION \"QUARN_MARIADB_SHARED_RUNS=set:${QUARN_MARIADB_SHARED_RUNS}\")
      endif()
    endforeach()
  endif()
endforeach()
")
    set_property(DIRECTORY ${source_${folder}} APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endforeach()
endfunction()
