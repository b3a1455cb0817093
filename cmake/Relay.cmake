# Helper functions shared by every module: warnings, sanitizers, fuzzing, test registration.

set(RELAY_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports a false mismatched new/delete in coroutine frames at -O1 and above.
  list(APPEND RELAY_WARNINGS -Wno-mismatched-new-delete)
  # g++ 12's -O3 flow analysis reports impossible sizes inside libstdc++'s own string and vector
  # code (restrict, array-bounds, stringop-overflow); keep them visible but not fatal.
  list(APPEND RELAY_WARNINGS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow)
endif()

if(RELAY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RELAY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fenced blocks use atomic_thread_fence, which g++ 12 reports under TSan (-Wtsan).
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT RELAY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RELAY_SANITIZE must be empty, address or thread, not '${RELAY_SANITIZE}'")
endif()

if(RELAY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RELAY_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Instrument all project code for coverage; the fuzz targets link the libFuzzer main. Undefined
  # behaviour stops the run like any crash, so that the fuzzer keeps the input and reports it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  # clang 14's function-type check cannot place its data beside coroutine frames ("Cannot
  # represent a difference across sections"); the rest of the undefined-behaviour set stays.
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()

# relay_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module folder, aliased relay::NAME, include root at src/.
function(relay_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(relay_${name} STATIC ${M_SOURCES})
  add_library(relay::${name} ALIAS relay_${name})
  target_include_directories(relay_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(relay_${name} PRIVATE ${RELAY_WARNINGS})
  target_link_libraries(relay_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_property(TARGET relay_${name} PROPERTY RELAY_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY RELAY_MODULE_TARGETS relay_${name})
endfunction()

# relay_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable whose cases are registered one by one with ctest.
function(relay_test name)
  if(NOT RELAY_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${RELAY_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# relay_fuzzer(NAME SOURCES ... DEPS ...): built only with RELAY_FUZZ.
function(relay_fuzzer name)
  if(NOT RELAY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${RELAY_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
endfunction()
