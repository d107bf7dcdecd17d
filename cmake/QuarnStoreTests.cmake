# The test programs of a subsystem folder that open real stores: embedded Firebird (the
# private root, the schema scripts and the store template) and the private MariaDB server.
#
#   quarn_store_tests()                       every *_test.cpp of the current folder
#   quarn_store_tests(TESTS <programs...>)    the named test programs of the current folder
#
# Called after the folder has made its programs (and, in data/, the template and the
# private MariaDB server's library).
function(quarn_store_tests)
  if(NOT QUARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "TESTS" ${ARGN})
  if(Q_TESTS)
    set(test_sources ${Q_TESTS})
  else()
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  # The tests' template (asynchronous writes, see data/CMakeLists.txt) where it is made.
  set(fb_template "")
  set(fb_template_target "")
  if(TARGET quarn_firebird_test_template)
    set(fb_template ${CMAKE_BINARY_DIR}/test-store/FirebirdDbTemplate.fdb)
    set(fb_template_target quarn_firebird_test_template)
  elseif(TARGET quarn_firebird_template)
    set(fb_template ${QUARN_ROOT_DIR}/_QuarnResources/Private/FirebirdDbTemplate.fdb)
    set(fb_template_target quarn_firebird_template)
  endif()
  foreach(test_source IN LISTS test_sources)
    get_filename_component(test_name ${test_source} NAME_WE)
    add_dependencies(${test_name} quarn_firebird_root)
    if(fb_template_target)
      add_dependencies(${test_name} ${fb_template_target})
    endif()
    target_compile_definitions(${test_name} PRIVATE
      QUARN_FIREBIRD_ROOT="${CMAKE_BINARY_DIR}/firebird-root"
      QUARN_INIT_SCRIPT_DIR="${CMAKE_SOURCE_DIR}/resources/_QuarnResources/Private/Init"
      QUARN_FIREBIRD_TEMPLATE="${fb_template}")
    if(TARGET quarn_mariadb_test_server)
      target_link_libraries(${test_name} PRIVATE quarn_mariadb_test_server)
    endif()
  endforeach()
endfunction()
