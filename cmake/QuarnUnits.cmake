# One static library per subsystem folder. Every *.cpp in the folder is a unit of the
# library except the unit tests (*_test.cpp), which become one test program each.
#
#   quarn_subsystem(NAME quarn_base DEPENDS <libs...>)
function(quarn_subsystem)
  cmake_parse_arguments(Q "" "NAME" "DEPENDS" ${ARGN})
  file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(test_sources)
    list(REMOVE_ITEM unit_sources ${test_sources})
  endif()
  if(unit_sources)
    add_library(${Q_NAME} STATIC ${unit_sources})
    target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPENDS})
  else()
    # A subsystem whose first unit has not landed yet.
    add_library(${Q_NAME} INTERFACE)
    target_link_libraries(${Q_NAME} INTERFACE ${Q_DEPENDS})
  endif()

  if(QUARN_TESTS)
    # Which libraries' registrations the folder's test programs run: the folder's own and
    # those it links.
    set(registered_libraries)
    foreach(lib server data domain services api documents)
      if(Q_NAME STREQUAL "quarn_${lib}" OR "quarn_${lib}" IN_LIST Q_DEPENDS)
        string(TOUPPER ${lib} upper)
        list(APPEND registered_libraries QUARN_TEST_REGISTER_${upper}=1)
      endif()
    endforeach()
    foreach(test_source IN LISTS test_sources)
      get_filename_component(test_name ${test_source} NAME_WE)
      add_executable(${test_name} ${test_source})
      target_link_libraries(${test_name} PRIVATE ${Q_NAME} GTest::gtest GTest::gmock GTest::gtest_main)
      # The threads that run on their own end after the last test, before the program's end.
      target_sources(${test_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/BackgroundThreadsEnd.cpp)
      # The registrations of the libraries the program links, before its first test, as the
      # product's start makes them; a program named in QUARN_SELF_REGISTERED_TESTS makes its
      # own (its fakes stand in for some of the library's classes).
      if(NOT test_name IN_LIST QUARN_SELF_REGISTERED_TESTS)
        target_sources(${test_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/LibraryRegistrations.cpp)
        target_compile_definitions(${test_name} PRIVATE ${registered_libraries})
      endif()
      # The source tree, for the tests' own files (peers, shipped sources); __FILE__ may be
      # relative to the build folder.
      target_compile_definitions(${test_name} PRIVATE QUARN_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
      gtest_discover_tests(${test_name}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT ${QUARN_TEST_DISCOVERY_TIMEOUT}
        PROPERTIES LABELS ${test_name} TIMEOUT ${QUARN_UNIT_TEST_TIMEOUT}
                   ENVIRONMENT "QUARN_LOG_DIR=${CMAKE_BINARY_DIR}/test-logs/")
    endforeach()
  endif()
endfunction()
