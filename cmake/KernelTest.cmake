# add_kernel_test(<name> COMMAND <target-or-program> [args...]
#                 [KERNELS <series>...] [TIMEOUT <seconds>] [MEM <MiB>]
#                 [ENV <NAME=VALUE>...] [LABELS <label>...] [NOT_GTEST]
#                 [KERNEL_ARGS <args>])
#
# Registers one CTest entry per kernel series, <name>_<series> (label
# "kernel"), that runs the command as root inside that kernel booted by
# tools/kvm/run-in-vm; it never runs on the build machine's kernel. The guests
# share one resource lock: two emulated guests at once would starve each other
# on a small machine.
#
# Unless NOT_GTEST is given the command is a GoogleTest binary, and a run that
# exits 0 without at least one passed test fails: GoogleTest itself exits 0
# when a filter or a missing registration leaves nothing to run.

include_guard(GLOBAL)

set(KVM_RUN_IN_VM ${CMAKE_SOURCE_DIR}/tools/kvm/run-in-vm)
set(DORVANE_KVM_CACHE ${CMAKE_BINARY_DIR}/kvm-cache CACHE PATH
    "Where the kernel tests keep the downloaded kernels and their initramfs")
set(DORVANE_KVM_KERNELS 6.1 6.12 CACHE STRING "Kernel series the kernel tests run in")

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
    list(APPEND runner_args --require-output "^\\[  PASSED  \\] [1-9][0-9]* tests?\\.")
  endif()

  # The first run of a series downloads its kernel package, on top of the
  # guest's own time limit.
  math(EXPR ctest_timeout "${KT_TIMEOUT} + 300")
  foreach(series ${KT_KERNELS})
    add_test(NAME ${name}_${series}
             COMMAND ${KVM_RUN_IN_VM} --kernel ${series} ${runner_args} -- ${program} ${KT_COMMAND})
    set_tests_properties(${name}_${series} PROPERTIES
      LABELS "kernel;${KT_LABELS}"
      RESOURCE_LOCK kvm_guest
      TIMEOUT ${ctest_timeout})
  endforeach()
endfunction()
