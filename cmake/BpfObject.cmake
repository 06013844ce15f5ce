# bpf_object(<name> SOURCES <file.bpf.c>... [INCLUDES <dir>...] [DEFINES <def>...] [DEPENDS <file>...])
#
# Compiles the BPF sources with clang (-target bpf, CO-RE against the pinned
# probes/vmlinux.h), links them into one object with bpftool, and generates the
# skeleton header <name>.skel.h, which carries the object's bytes: the object
# is embedded in whatever includes the skeleton, never a file beside it.
#
# Creates the INTERFACE target <name>_skel; linking it brings the skeleton's
# include directory (as a system directory, so the generated code is held to
# its own warnings rather than ours) and libbpf. Sources get their header
# dependencies tracked through clang's depfiles.

include_guard(GLOBAL)

find_program(BPF_CLANG NAMES clang-14 clang REQUIRED)
find_program(BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(BPF_VMLINUX_DIR ${CMAKE_SOURCE_DIR}/probes CACHE PATH "Directory holding the pinned vmlinux.h")

function(bpf_object name)
  cmake_parse_arguments(PARSE_ARGV 1 BPF "" "" "SOURCES;INCLUDES;DEFINES;DEPENDS")
  if(BPF_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "bpf_object(${name}): unknown arguments ${BPF_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT BPF_SOURCES)
    message(FATAL_ERROR "bpf_object(${name}): no SOURCES")
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    # The name becomes the skeleton's C identifiers.
    message(FATAL_ERROR "bpf_object(${name}): the name must be a C identifier")
  endif()

  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${name}_skel)
  file(MAKE_DIRECTORY ${outdir})

  set(cflags -g -O2 -target bpf -D__TARGET_ARCH_x86 -Wall)
  foreach(dir ${BPF_INCLUDES})
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND cflags -I${dir})
  endforeach()
  list(APPEND cflags -I${BPF_VMLINUX_DIR})
  # libbpf's bpf/*.h; the rest of the system headers stay out, since they
  # clash with vmlinux.h.
  foreach(dir ${LIBBPF_INCLUDE_DIRS})
    list(APPEND cflags -idirafter ${dir})
  endforeach()
  foreach(def ${BPF_DEFINES})
    list(APPEND cflags -D${def})
  endforeach()

  set(objects)
  foreach(src ${BPF_SOURCES})
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${outdir}/${stem}.unlinked.o)
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${BPF_CLANG} ${cflags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} ${BPF_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "Compiling BPF ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  # Linking drops the DWARF and keeps the BTF the loader relocates with.
  set(linked ${outdir}/${name}.bpf.o)
  set(skel ${outdir}/${name}.skel.h)
  add_custom_command(
    OUTPUT ${linked} ${skel}
    COMMAND ${BPFTOOL} gen object ${linked} ${objects}
    COMMAND sh -c "\"$0\" gen skeleton \"$1\" name \"$2\" >\"$3.tmp\" && mv \"$3.tmp\" \"$3\""
            ${BPFTOOL} ${linked} ${name} ${skel}
    DEPENDS ${objects}
    COMMENT "Generating BPF skeleton ${name}.skel.h"
    VERBATIM)
  add_custom_target(${name}_skel_gen DEPENDS ${skel})

  add_library(${name}_skel INTERFACE)
  target_include_directories(${name}_skel SYSTEM INTERFACE ${outdir})
  target_link_libraries(${name}_skel INTERFACE PkgConfig::LIBBPF)
  add_dependencies(${name}_skel ${name}_skel_gen)
endfunction()
