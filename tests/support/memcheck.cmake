# SPDX-License-Identifier: GPL-2.0-or-later
# Runs every test of a build under valgrind's memcheck, in parallel; fails on an invalid
# access or a definite leak in any test process. A ctest dashboard script:
#
#   ctest -DBUILD=build [-DJOBS=n] [-DINCLUDE=regex] -S tests/support/memcheck.cmake
#
# INCLUDE limits the run to the tests whose names match, as ctest -R does.
#
# Only the test processes run under valgrind; the programs they start (dbus-daemon, the
# stand-ins) run plainly, since valgrind does not follow children by default. Tests
# labelled `external` run a program that is not ours (cmake, nm) and are left out, and so
# are the floods (label `slow`, see below).
cmake_minimum_required(VERSION 3.22)

get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT BUILD)
  message(FATAL_ERROR "memcheck: give the build folder with -DBUILD=...")
endif()
get_filename_component(build "${BUILD}" ABSOLUTE BASE_DIR "${source}")
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
find_program(valgrind valgrind REQUIRED)
set(glib_supp /usr/share/glib-2.0/valgrind/glib.supp)
if(NOT EXISTS "${glib_supp}")
  message(FATAL_ERROR "memcheck: ${glib_supp} is missing (libglib2.0-dev ships it)")
endif()

set(CTEST_SOURCE_DIRECTORY "${source}")
set(CTEST_BINARY_DIRECTORY "${build}")
set(CTEST_SITE local)
set(CTEST_BUILD_NAME memcheck)
set(CTEST_MEMORYCHECK_TYPE Valgrind)
set(CTEST_MEMORYCHECK_COMMAND "${valgrind}")
# Exit status 99 marks a process with an error; leaks count only when definite (GLib's
# one-time allocations are reachable or suppressed). Possible leaks are thread stacks
# and GLib's type system.
string(JOIN " " CTEST_MEMORYCHECK_COMMAND_OPTIONS
  --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
  --show-leak-kinds=definite --error-exitcode=99 --num-callers=40 --trace-children=no
  --suppressions=${glib_supp})
# GLib's advice for memory checkers: plain malloc, and freed memory cleared.
set(ENV{G_SLICE} always-malloc)
set(ENV{G_DEBUG} gc-friendly)
# Valgrind slows the test processes, not the peers they wait on: give their waits room.
set(ENV{WSA_TEST_DEADLINE_SCALE} 4)
# Valgrind runs one thread at a time: the floods (label slow), whose host threads read the
# cache in a loop, would take most of an hour. They run in the plain and ASan stages; the
# rest of the suite, registrations and fetches included, runs here. Should a slow test be
# picked by INCLUDE, a tenth of its flood is enough.
set(ENV{WSA_FLOOD_PERCENT} 10)

# Logs of an earlier run must not be read as this one's.
set(tmp "${build}/Testing/Temporary")
file(GLOB stale "${tmp}/MemoryChecker.*.log" "${tmp}/LastTestsFailed*.log"
     "${tmp}/LastDynamicAnalysis*.log")
if(stale)
  file(REMOVE ${stale})
endif()

ctest_start(Experimental QUIET)
set(only "")
if(INCLUDE)
  set(only INCLUDE "${INCLUDE}")
endif()
ctest_memcheck(PARALLEL_LEVEL ${JOBS} EXCLUDE_LABEL "external|slow" ${only}
               RETURN_VALUE result DEFECT_COUNT defects)

# Every failed test with what failed it: valgrind's report when valgrind marked the
# process, otherwise the test's own output.
file(GLOB failed_lists "${tmp}/LastTestsFailed*.log")
file(GLOB analysis "${tmp}/LastDynamicAnalysis*.log")
set(failed 0)
foreach(list IN LISTS failed_lists)
  file(STRINGS "${list}" entries)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^([0-9]+):(.+)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_2}")
    set(log "${tmp}/MemoryChecker.${CMAKE_MATCH_1}.log")
    math(EXPR failed "${failed} + 1")
    set(summary "")
    set(text "(no output recorded)")
    if(EXISTS "${log}")
      file(STRINGS "${log}" summary REGEX "ERROR SUMMARY: [1-9]")
    endif()
    if(summary)
      file(READ "${log}" text)
    elseif(analysis)
      file(READ "${analysis}" all)
      string(FIND "${all}" " Test: ${name}\n" at)
      if(at GREATER -1)
        string(SUBSTRING "${all}" ${at} -1 text)
        string(FIND "${text}" "\"${name}\" end time" end)
        string(SUBSTRING "${text}" 0 ${end} text)
      endif()
    endif()
    message("---- ${name}\n${text}")
  endforeach()
endforeach()
if(NOT result EQUAL 0 OR defects OR failed)
  message(FATAL_ERROR "memcheck: ${failed} tests failed, ${defects} defects")
endif()
message("memcheck: no invalid access and no definite leak")
