# Settings every target of the project links through `quorvel_common`.
add_library(quorvel_common INTERFACE)
target_compile_features(quorvel_common INTERFACE cxx_std_17)
target_compile_options(quorvel_common INTERFACE -Wall -Wextra)
if(QUORVEL_WERROR)
  target_compile_options(quorvel_common INTERFACE -Werror)
endif()
target_compile_definitions(quorvel_common INTERFACE
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00)

# Source file names (in log lines and assertions) are written relative to the
# source and build folders, so no installed file names this machine's folders.
target_compile_options(quorvel_common INTERFACE
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/= -fmacro-prefix-map=${PROJECT_BINARY_DIR}/=)

find_package(Threads REQUIRED)
target_link_libraries(quorvel_common INTERFACE Threads::Threads)

if(QUORVEL_SANITIZE)
  target_compile_options(quorvel_common INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorvel_common INTERFACE -fsanitize=address,undefined)
endif()
if(QUORVEL_TSAN)
  target_compile_options(quorvel_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quorvel_common INTERFACE -fsanitize=thread)
endif()

# A test that skips part of itself has not shown that part works: CTest counts
# it as failed (a missing locale, for one, must be installed, not tolerated).
set(QUORVEL_SKIPPED_OUTPUT "\\[  SKIPPED \\]")

# One test executable per source file test_*.cpp in the calling folder,
# linking the given libraries. GUI-capable tests use quorvel_testmain. Each
# executable writes its own log file, which tests read.
function(quorvel_add_tests)
  cmake_parse_arguments(ARG "" "MAIN" "LIBS;ENV" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  set(_names)
  foreach(_src IN LISTS _tests)
    get_filename_component(_name ${_src} NAME_WE)
    list(APPEND _names ${_name})
    list(APPEND _srcs_${_name} ${_src})
  endforeach()
  list(REMOVE_DUPLICATES _names)
  foreach(_name IN LISTS _names)
    get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(_target ${_folder}_${_name})
    add_executable(${_target} ${_srcs_${_name}})
    target_link_libraries(${_target} PRIVATE ${ARG_LIBS} quorvel_common)
    if(ARG_MAIN)
      target_link_libraries(${_target} PRIVATE ${ARG_MAIN})
    else()
      target_link_libraries(${_target} PRIVATE GTest::gtest_main)
    endif()
    target_link_libraries(${_target} PRIVATE GTest::gtest GTest::gmock)
    add_test(NAME ${_target} COMMAND ${_target})
    set_tests_properties(${_target} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      FAIL_REGULAR_EXPRESSION "${QUORVEL_SKIPPED_OUTPUT}"
      TIMEOUT 600)
  endforeach()
endfunction()

# The tests of TARGET that FILTER picks, again on offscreen screens of each
# DPI the window scales for (QT_FONT_DPI sets the logical DPI).
function(quorvel_add_dpi_tests target filter)
  foreach(_dpi 96 120 144 192)
    add_test(NAME ${target}_${_dpi}dpi COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${target}_${_dpi}dpi PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FONT_DPI=${_dpi}"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      FAIL_REGULAR_EXPRESSION "${QUORVEL_SKIPPED_OUTPUT}"
      TIMEOUT 600)
  endforeach()
endfunction()

# A subsystem folder as one static library of every .cpp/.h/.ui file in it
# (sub-folders included, except those listed in EXCLUDE).
function(quorvel_folder_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.ui ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${_ex}/")
  endforeach()
  add_library(${name} STATIC ${_srcs})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} quorvel_common)
endfunction()

# Debug information names the build folder: installed files carry none, the
# build tree keeps it. A Debian package build keeps it in the installed files,
# for dh_strip to move into the -dbgsym packages.
option(QUORVEL_INSTALL_DEBUG_INFO "Keep the debug information in the installed binaries" OFF)
#   quorvel_install_strip_debug(DESTINATION dir FILES file... [COMPONENT name]):
#   strips the files once they are installed into dir.
function(quorvel_install_strip_debug)
  cmake_parse_arguments(ARG "" "DESTINATION;COMPONENT" "FILES" ${ARGN})
  if(QUORVEL_INSTALL_DEBUG_INFO)
    return()
  endif()
  set(_component)
  if(ARG_COMPONENT)
    set(_component COMPONENT ${ARG_COMPONENT})
  endif()
  install(CODE "
    foreach(_file ${ARG_FILES})
      set(_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/\${_file}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug \"\${_path}\" RESULT_VARIABLE _failed)
      if(_failed)
        message(FATAL_ERROR \"cannot strip the debug information of \${_path}\")
      endif()
    endforeach()" ${_component})
endfunction()
