# Common compile settings and the helper that declares one component library.

add_library(mno_options INTERFACE)
target_compile_features(mno_options INTERFACE cxx_std_23)
target_include_directories(mno_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(mno_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
if(WIN32)
  target_compile_definitions(mno_options INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
endif()
if(MSVC)
  target_compile_options(mno_options INTERFACE /W4 /WX /bigobj /permissive-)
else()
  target_compile_options(mno_options INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(mno_options INTERFACE -fpch-preprocess)
  endif()
endif()
if((MNO_SANITIZE AND MNO_TSAN) OR (MNO_FUZZ AND MNO_TSAN))
  message(FATAL_ERROR "MNO_TSAN cannot be combined with MNO_SANITIZE or MNO_FUZZ")
endif()
if(MNO_SANITIZE OR MNO_FUZZ)
  # With the sanitizers' instrumentation GCC 12 takes Asio's aligned coroutine-frame
  # allocation for a mismatched new/delete pair; ASan checks the real pairs at run time.
  target_compile_options(mno_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  target_link_options(mno_options INTERFACE -fsanitize=address,undefined)
endif()
if(MNO_FUZZ)
  # Coverage feedback for libFuzzer in every component; the targets link the fuzzer itself.
  # Warnings stay warnings here: the GCC builds are the ones that enforce them.
  target_compile_options(mno_options INTERFACE -fsanitize=fuzzer-no-link -Wno-error)
endif()
if(MNO_TSAN)
  # GCC warns that it cannot instrument atomic_thread_fence (used inside Boost), and takes
  # Asio's coroutine-frame allocation for a mismatched new/delete pair (as above).
  target_compile_options(mno_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                         "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan;-Wno-mismatched-new-delete>")
  target_link_options(mno_options INTERFACE -fsanitize=thread)
endif()
target_link_libraries(mno_options INTERFACE mno_deps)

# The precompiled header target: every component reuses its PCH.
add_library(mno_pch STATIC ${PROJECT_SOURCE_DIR}/src/pch.cpp)
target_link_libraries(mno_pch PUBLIC mno_options)
target_precompile_headers(mno_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.h)

# mno_component(NAME SOURCES ... [DEPS ...])
function(mno_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mno_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(mno_${name} PUBLIC mno_options ${ARG_DEPS})
  target_precompile_headers(mno_${name} REUSE_FROM mno_pch)
endfunction()

# Every header compiles on its own: one translation unit per header under src/
# that includes only that header, built without the precompiled header.
function(mno_header_check)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h)
  list(REMOVE_ITEM headers ${PROJECT_SOURCE_DIR}/src/pch.h)
  set(units "")
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${header})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(unit ${CMAKE_BINARY_DIR}/header_check/${id}.cpp)
    set(content "#include \"${rel}\"\n")
    if(EXISTS ${unit})
      file(READ ${unit} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL content)
      file(WRITE ${unit} ${content})
    endif()
    list(APPEND units ${unit})
  endforeach()
  add_library(mno_header_check OBJECT ${units})
  target_link_libraries(mno_header_check PRIVATE mno_options)
endfunction()
