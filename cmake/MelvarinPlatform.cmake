# Facts about the target that several folders need.

# The JNI header of the JDK on the build machine (JAVA_HOME, or the JDK of the javac on PATH).
# A cross build to Windows uses the host JDK's header too: its machine header only names the JNI
# types, which 64-bit Windows shares, once JNIEXPORT is left to the module-definition file.
find_program(MELVARIN_JAVAC javac HINTS "$ENV{JAVA_HOME}/bin" NO_CMAKE_FIND_ROOT_PATH)
set(_melvarin_jdk_hints "$ENV{JAVA_HOME}/include")
if(MELVARIN_JAVAC)
  get_filename_component(_melvarin_javac_real "${MELVARIN_JAVAC}" REALPATH)
  get_filename_component(_melvarin_jdk "${_melvarin_javac_real}/../.." ABSOLUTE)
  list(APPEND _melvarin_jdk_hints "${_melvarin_jdk}/include")
endif()
find_path(MELVARIN_JNI_INCLUDE_DIR jni.h PATHS ${_melvarin_jdk_hints} NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
find_path(MELVARIN_JNI_MD_INCLUDE_DIR jni_md.h
          PATHS "${MELVARIN_JNI_INCLUDE_DIR}/win32" "${MELVARIN_JNI_INCLUDE_DIR}/linux"
                "${MELVARIN_JNI_INCLUDE_DIR}/darwin"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT MELVARIN_JNI_INCLUDE_DIR OR NOT MELVARIN_JNI_MD_INCLUDE_DIR)
  message(FATAL_ERROR "No JNI header found: install a JDK or set JAVA_HOME")
endif()
set(MELVARIN_JNI_INCLUDE_DIRS "${MELVARIN_JNI_INCLUDE_DIR}" "${MELVARIN_JNI_MD_INCLUDE_DIR}")

add_library(melvarin_jni_headers INTERFACE)
add_library(melvarin::jni_headers ALIAS melvarin_jni_headers)
target_include_directories(melvarin_jni_headers SYSTEM INTERFACE ${MELVARIN_JNI_INCLUDE_DIRS})
if(WIN32)
  # The module-definition file decides what the DLL exports.
  target_compile_definitions(melvarin_jni_headers INTERFACE JNIEXPORT=)
endif()

# Programs built with MinGW carry their runtime, so that they run from any folder (and under
# Wine) with nothing beside them.
if(MINGW)
  set(MELVARIN_STATIC_RUNTIME_OPTIONS -static)
endif()

# A cross build runs its programs under Wine, in a prefix inside the build tree. The prefix is
# made once, here, so that programs started in parallel later do not race to create it.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(MELVARIN_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${MELVARIN_WINEPREFIX}"
                                    "${PROJECT_SOURCE_DIR}/cmake/wine-run")
  if(NOT EXISTS "${MELVARIN_WINEPREFIX}/system.reg")
    message(STATUS "Creating the Wine prefix ${MELVARIN_WINEPREFIX}")
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                    RESULT_VARIABLE _melvarin_wineboot OUTPUT_QUIET ERROR_QUIET)
    if(NOT _melvarin_wineboot EQUAL 0)
      message(WARNING "wineboot failed (${_melvarin_wineboot}): tests may not run under Wine")
    endif()
  endif()
endif()

# The library's own code throws nothing and asks nothing of the C++ runtime, so that the DLL
# carries no unwinder and imports no runtime but the C library.
add_library(melvarin_product_options INTERFACE)
add_library(melvarin::product_options ALIAS melvarin_product_options)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(melvarin_product_options INTERFACE -fno-exceptions -fno-rtti)
endif()
