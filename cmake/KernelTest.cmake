# add_kernel_test(<name> COMMAND <target-or-program> [args...]
#                 [KERNELS <series>...] [TIMEOUT <seconds>] [MEM <MiB>]
#                 [ENV <NAME=VALUE>...] [LABELS <label>...] [NOT_GTEST]
#                 [KERNEL_ARGS <args>])
#
# Runs the command as root inside each kernel series booted by
# tools/kvm/run-in-vm; it never runs on the build machine's own kernel.
#
# A guest boot costs seconds of emulated time, so the tests of one series
# share one boot: each becomes a job of the series' batch file
# (<build>/kernel-suite-<series>.jsonl), and one CTest entry per series,
# kernel_suite_<series> (label "kernel"), boots that kernel once and runs
# every job in a fresh scratch of its own. The runner reports each job by
# name and fails the entry when any job fails. A test that needs its own
# kernel command line (KERNEL_ARGS) or memory size (MEM) cannot share a boot
# and stays a CTest entry of its own, <name>_<series>. Guest entries take no
# lock: how many guests run at once is ctest's -j (the test command runs the
# two suites side by side, since their jobs spend much of their time waiting
# on the agent's own pauses). The suites carry a high COST so that a parallel
# run starts them first and the short entries fill in after.
#
# One job of a suite, by hand:
#   tools/kvm/run-in-vm --kernel 6.12 --cache <build>/kvm-cache \
#       --batch <build>/kernel-suite-6.12.jsonl --only '^kernel_smoke$'
#
# Unless NOT_GTEST is given the command is a GoogleTest binary, and a run that
# exits 0 without at least one passed test fails: GoogleTest itself exits 0
# when a filter or a missing registration leaves nothing to run. So does one
# that skipped a test: GoogleTest reports "PASSED" for the rest and exits 0.

include_guard(GLOBAL)

# Internal cache entry: the suites are added from the top directory's scope.
set(KVM_RUN_IN_VM ${CMAKE_SOURCE_DIR}/tools/kvm/run-in-vm CACHE INTERNAL "")
set(DORVANE_KVM_CACHE ${CMAKE_BINARY_DIR}/kvm-cache CACHE PATH
    "Where the kernel tests keep the downloaded kernels and their initramfs")
set(DORVANE_KVM_KERNELS 6.1 6.12 CACHE STRING "Kernel series the kernel tests run in")

# JSON string literal of a CMake text (the texts here hold no control characters).
function(_kernel_test_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(add_kernel_test name)
  cmake_parse_arguments(PARSE_ARGV 1 KT "NOT_GTEST" "TIMEOUT;MEM;KERNEL_ARGS" "COMMAND;KERNELS;ENV;LABELS")
  if(KT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_kernel_test(${name}): unknown arguments ${KT_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT KT_COMMAND)
    message(FATAL_ERROR "add_kernel_test(${name}): no COMMAND")
  endif()
  if(NOT KT_KERNELS)
    set(KT_KERNELS ${DORVANE_KVM_KERNELS})
  endif()
  if(NOT KT_TIMEOUT)
    set(KT_TIMEOUT 600)
  endif()

  list(POP_FRONT KT_COMMAND program)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  set(require "^\\[  PASSED  \\] [1-9][0-9]* tests?\\.")
  set(forbid "^\\[  SKIPPED \\]")

  if(KT_MEM OR KT_KERNEL_ARGS)
    set(runner_args --cache ${DORVANE_KVM_CACHE} --timeout ${KT_TIMEOUT})
    if(KT_MEM)
      list(APPEND runner_args --mem ${KT_MEM})
    endif()
    if(KT_KERNEL_ARGS)
      list(APPEND runner_args --kernel-args ${KT_KERNEL_ARGS})
    endif()
    foreach(kv ${KT_ENV})
      list(APPEND runner_args --env ${kv})
    endforeach()
    if(NOT KT_NOT_GTEST)
      list(APPEND runner_args --require-output ${require} --forbid-output ${forbid})
    endif()
    # The first run of a series downloads its kernel package, on top of the
    # guest's own time limit.
    math(EXPR ctest_timeout "${KT_TIMEOUT} + 300")
    foreach(series ${KT_KERNELS})
      add_test(NAME ${name}_${series}
               COMMAND ${KVM_RUN_IN_VM} --kernel ${series} ${runner_args} -- ${program} ${KT_COMMAND})
      set_tests_properties(${name}_${series} PROPERTIES
        LABELS "kernel;${KT_LABELS}"
        TIMEOUT ${ctest_timeout})
    endforeach()
    return()
  endif()

  # One line of the series' batch file.
  set(argv "")
  foreach(a ${program} ${KT_COMMAND})
    _kernel_test_json_string(q "${a}")
    list(APPEND argv "${q}")
  endforeach()
  list(JOIN argv ", " argv)
  set(env "")
  foreach(kv ${KT_ENV})
    _kernel_test_json_string(q "${kv}")
    list(APPEND env "${q}")
  endforeach()
  list(JOIN env ", " env)
  if(KT_NOT_GTEST)
    set(req null)
    set(forb null)
  else()
    _kernel_test_json_string(req "${require}")
    _kernel_test_json_string(forb "${forbid}")
  endif()
  foreach(series ${KT_KERNELS})
    _kernel_test_json_string(qname "${name}")
    set_property(GLOBAL APPEND_STRING PROPERTY DORVANE_KERNEL_SUITE_${series}
      "{\"name\": ${qname}, \"timeout\": ${KT_TIMEOUT}, \"env\": [${env}], \"require_output\": ${req}, \"forbid_output\": ${forb}, \"command\": [${argv}]}\n")
    get_property(total GLOBAL PROPERTY DORVANE_KERNEL_SUITE_TIMEOUT_${series})
    if(NOT total)
      set(total 0)
    endif()
    math(EXPR total "${total} + ${KT_TIMEOUT}")
    set_property(GLOBAL PROPERTY DORVANE_KERNEL_SUITE_TIMEOUT_${series} ${total})
  endforeach()
endfunction()

# Called once, after every directory has added its kernel tests.
function(_kernel_test_suites)
  foreach(series ${DORVANE_KVM_KERNELS})
    get_property(jobs GLOBAL PROPERTY DORVANE_KERNEL_SUITE_${series})
    if(NOT jobs)
      continue()
    endif()
    get_property(total GLOBAL PROPERTY DORVANE_KERNEL_SUITE_TIMEOUT_${series})
    set(file ${CMAKE_BINARY_DIR}/kernel-suite-${series}.jsonl)
    file(GENERATE OUTPUT ${file} CONTENT "${jobs}")
    # The guest's own limit is the jobs' limits and a boot; CTest's adds the
    # first run's kernel download.
    math(EXPR guest_timeout "${total} + 180")
    math(EXPR ctest_timeout "${guest_timeout} + 300")
    add_test(NAME kernel_suite_${series}
             COMMAND ${KVM_RUN_IN_VM} --kernel ${series} --cache ${DORVANE_KVM_CACHE}
                     --timeout ${guest_timeout} --batch ${file})
    set_tests_properties(kernel_suite_${series} PROPERTIES
      LABELS kernel COST 10000 TIMEOUT ${ctest_timeout})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kernel_test_suites)
