# Read by CTest before a run: asks the test program for its tests and adds them to the run.
#
# A suite outside a window runs in one process of its own, its tests one after another: the
# sanitized program takes about half a second of the processor to start and to look for leaks at
# its end, which one process a test paid nearly a thousand times a run. The suites that drive web
# views (*InWindow) stay one process a test, each opening its own window on the run's display under
# the label "window", since each of their tests takes seconds and one suite holds minutes of them.
# The suites that keep secrets share the run's one keychain and its fixed account names, so no two
# of them run at once (the lock "keychain").
#
# Set by the file CMake writes beside the tests:
#   TEST_PROGRAM     the test program
#   KEYCHAIN_SUITES  the suites that use the keychain, as name patterns ("Account*")

execute_process(
  COMMAND "${TEST_PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_status)
if(NOT listing_status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} could not list its tests (${listing_status}):\n${listing_errors}")
endif()

set(keychain_pattern "")
foreach(name IN LISTS KEYCHAIN_SUITES)
  string(REPLACE "*" ".*" name "${name}")
  list(APPEND keychain_pattern "^${name}$")
endforeach()
list(JOIN keychain_pattern "|" keychain_pattern)

string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "InWindow$")
      continue()
    endif()
    add_test("${suite}" "${TEST_PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES TIMEOUT 300)
    if(suite MATCHES "${keychain_pattern}")
      set_tests_properties("${suite}" PROPERTIES RESOURCE_LOCK keychain)
    endif()
  elseif(suite MATCHES "InWindow$" AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
    set(name "${suite}.${CMAKE_MATCH_1}")
    add_test("${name}" "${TEST_PROGRAM}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES LABELS window TIMEOUT 600)
  endif()
endforeach()
