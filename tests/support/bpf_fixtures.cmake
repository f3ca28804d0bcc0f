# The BPF compiler of the test fixtures, and the one rule that compiles them.
#
# The golden digests (tests/elf/qel_digests*.inc) are of the objects that
# clang 14 makes, the version scripts/test.sh installs; another version makes
# other bytes. It is taken only when clang-14 is absent: its objects serve
# every other test, and the digest tests skip, saying why.
set(ZAV_DIGEST_CLANG_VERSION 14)
find_program(ZAV_BPF_CLANG NAMES clang-${ZAV_DIGEST_CLANG_VERSION} clang REQUIRED)
execute_process(COMMAND ${ZAV_BPF_CLANG} -dumpversion
  OUTPUT_VARIABLE ZAV_BPF_CLANG_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT ZAV_BPF_CLANG_VERSION MATCHES "^${ZAV_DIGEST_CLANG_VERSION}\\.")
  message(STATUS "BPF fixtures by ${ZAV_BPF_CLANG} (clang ${ZAV_BPF_CLANG_VERSION}): "
    "the digest tests skip, their digests are of clang ${ZAV_DIGEST_CLANG_VERSION}")
endif()

# zav_bpf_fixtures(SUB [DEBUG] SOURCES src...)
# Compiles each BPF C source on the build host for every build (the cross
# builds' tests run under qemu and cannot run the compiler) into
# <build>/SUB_fixtures/NAME.o and, with DEBUG, NAME_g.o with debug and type
# information. Every test of tests/SUB depends on them and finds the folder
# through ZAV_<SUB>_FIXTURE_DIR, which is also set for the caller.
function(zav_bpf_fixtures sub)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEBUG" "" "SOURCES")
  string(TOUPPER ${sub} up)
  set(dir ${CMAKE_BINARY_DIR}/${sub}_fixtures)
  file(MAKE_DIRECTORY ${dir})
  set(suffixes "")
  if(arg_DEBUG)
    list(APPEND suffixes _g)
  endif()
  set(objs)
  foreach(src ${arg_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    foreach(suffix IN ITEMS "" ${suffixes})
      set(obj ${dir}/${stem}${suffix}.o)
      set(extra)
      if(suffix STREQUAL "_g")
        set(extra -g)
      endif()
      add_custom_command(OUTPUT ${obj}
        COMMAND ${ZAV_BPF_CLANG} -O2 -target bpf ${extra} -c ${src} -o ${obj}
        DEPENDS ${src} VERBATIM)
      list(APPEND objs ${obj})
    endforeach()
  endforeach()
  add_custom_target(${sub}_fixtures ALL DEPENDS ${objs})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../${sub}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    add_dependencies(${sub}_${stem} ${sub}_fixtures)
    target_compile_definitions(${sub}_${stem} PRIVATE ZAV_${up}_FIXTURE_DIR="${dir}")
  endforeach()
  set(ZAV_${up}_FIXTURE_DIR ${dir} PARENT_SCOPE)
endfunction()
