# tunevane_module(<target> DEPS <libs...>)
#   A library from src/*.cpp with include/ as its public face: static, or shared when
#   TUNEVANE_SHARED_MODULES is on (the test build, where a static link copies every
#   module into each of hundreds of test programs).
# tunevane_module_tests(<target> DEPS <libs...>)
#   One test program per tests/*_test.cpp. Files named *_integration_test.cpp are
#   labelled "integration", files named *_e2e_test.cpp "e2e", the rest "unit".
function(tunevane_module target)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    # A module whose first source has not landed yet is headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    return()
  endif()
  if(TUNEVANE_SHARED_MODULES)
    add_library(${target} SHARED ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()

function(tunevane_module_tests target)
  if(NOT TUNEVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(exe ${target}_${test_name})
    add_executable(${exe} ${test_source})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${target} ${M_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Where a test finds its module's data files and the programs of the build.
    target_compile_definitions(${exe} PRIVATE TUNEVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                                              TUNEVANE_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set(label unit)
    if(test_name MATCHES "_integration_test$")
      set(label integration)
    elseif(test_name MATCHES "_e2e_test$")
      set(label e2e)
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
      PROPERTIES LABELS ${label})
  endforeach()
endfunction()
