# Read by CTest before a run: asks the test program for its tests and adds them to the run.
#
# A suite outside a window runs in one process of its own, its tests one after another: the
# sanitized program takes about half a second of the processor to start and to look for leaks at
# its end, which one process a test paid nearly a thousand times a run. The suites that drive web
# views (*InWindow) stay one process a test, each opening its own window on the run's display under
# the label "window", since each of their tests takes seconds and one suite holds minutes of them.
# The suites that keep secrets share the run's one keychain and its fixed account names, so no two
# of them run at once (the lock "keychain"). A suite whose every test holds a flood at the
# process's descriptor limit takes a minute or more a test on a busy machine, and all of its tests
# together would pass the time limit of one suite: each of its tests runs in a process of its own
# with the limit to itself, and under the suite's own lock, so that they still take their turns
# one after another as they would in one process.
#
# Set by the file CMake writes beside the tests:
#   TEST_PROGRAM     the test program
#   KEYCHAIN_SUITES  the suites that use the keychain, as name patterns ("Account*")
#   LONG_SUITES      the suites of such long tests, as name patterns

execute_process(
  COMMAND "${TEST_PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_status)
if(NOT listing_status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} could not list its tests (${listing_status}):\n${listing_errors}")
endif()

# The name patterns as one regular expression that matches a whole suite name.
function(suite_pattern variable)
  set(pattern "")
  foreach(name IN LISTS ARGN)
    string(REPLACE "*" ".*" name "${name}")
    list(APPEND pattern "^${name}$")
  endforeach()
  list(JOIN pattern "|" pattern)
  set(${variable} "${pattern}" PARENT_SCOPE)
endfunction()
suite_pattern(keychain_pattern ${KEYCHAIN_SUITES})
suite_pattern(long_pattern ${LONG_SUITES})

# The lock of a test of `suite` besides the keychain's: the suite's own for a suite of long tests.
function(add_locks test suite)
  set(locks "")
  if(NOT keychain_pattern STREQUAL "" AND suite MATCHES "${keychain_pattern}")
    list(APPEND locks keychain)
  endif()
  if(NOT long_pattern STREQUAL "" AND suite MATCHES "${long_pattern}")
    list(APPEND locks "${suite}")
  endif()
  if(locks)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "InWindow$" OR (NOT long_pattern STREQUAL "" AND suite MATCHES "${long_pattern}"))
      continue()
    endif()
    add_test("${suite}" "${TEST_PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES TIMEOUT 300)
    add_locks("${suite}" "${suite}")
  elseif(suite MATCHES "InWindow$" AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
    set(name "${suite}.${CMAKE_MATCH_1}")
    add_test("${name}" "${TEST_PROGRAM}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES LABELS window TIMEOUT 600)
  elseif(NOT long_pattern STREQUAL "" AND suite MATCHES "${long_pattern}"
         AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
    set(name "${suite}.${CMAKE_MATCH_1}")
    add_test("${name}" "${TEST_PROGRAM}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES TIMEOUT 300)
    add_locks("${name}" "${suite}")
  endif()
endforeach()
