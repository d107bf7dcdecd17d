# The test programs of a subsystem folder that open real stores: embedded Firebird (the
# private root, the schema scripts and the store template) and the private MariaDB server.
#
#   quarn_store_tests()     every *_test.cpp of the current folder
function(quarn_store_tests)
  if(NOT QUARN_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(fb_template "")
  if(TARGET quarn_firebird_template)
    set(fb_template ${QUARN_ROOT_DIR}/_QuarnResources/Private/FirebirdDbTemplate.fdb)
  endif()
  foreach(test_source IN LISTS test_sources)
    get_filename_component(test_name ${test_source} NAME_WE)
    add_dependencies(${test_name} quarn_firebird_root)
    if(TARGET quarn_firebird_template)
      add_dependencies(${test_name} quarn_firebird_template)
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
