# The libraries of the Windows build, from the directory that
# tools/build-win-deps.sh fills (static libraries and headers), under the
# same target names the Linux build gets from pkg-config and CMake's
# packages, so the rest of the build does not tell the platforms apart.
set(KS_WIN_DEPS ${PROJECT_SOURCE_DIR}/build-win/deps CACHE PATH
  "Where tools/build-win-deps.sh put the Windows libraries")
if(NOT EXISTS ${KS_WIN_DEPS}/lib/libsodium.a)
  message(FATAL_ERROR "No Windows libraries in ${KS_WIN_DEPS}: run tools/build-win-deps.sh")
endif()

function(ks_win_library target)
  cmake_parse_arguments(A "" "" "LIBS;DEFS;SYSTEM" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(files)
  foreach(l ${A_LIBS})
    list(APPEND files ${KS_WIN_DEPS}/lib/lib${l}.a)
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${KS_WIN_DEPS}/include
    INTERFACE_LINK_LIBRARIES "${files};${A_SYSTEM}"
    INTERFACE_COMPILE_DEFINITIONS "${A_DEFS}")
endfunction()

ks_win_library(PkgConfig::SODIUM LIBS sodium DEFS SODIUM_STATIC SYSTEM advapi32)
# Schannel and the Windows sockets and certificate store it uses.
ks_win_library(PkgConfig::CURL LIBS curl DEFS CURL_STATICLIB
  SYSTEM ws2_32 crypt32 secur32 bcrypt advapi32)
if(KS_TESTS OR KS_BENCH)
  # Optional: the Argon2id tests compare with it when it is there. Its
  # symbols carry a prefix (tools/build-win-deps.sh), so it links beside
  # libsodium, whose archive has an Argon2 core of the same names.
  if(EXISTS ${KS_WIN_DEPS}/lib/libargon2.a)
    ks_win_library(PkgConfig::ARGON2 LIBS argon2)
  endif()
  ks_win_library(GTest::gtest LIBS gtest)
  ks_win_library(GTest::gtest_main LIBS gtest_main)
  set_property(TARGET GTest::gtest_main APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES GTest::gtest)
endif()

# Boost.JSON and Boost.URL header-only: their sources are compiled once,
# here, instead of linking Boost's libraries.
add_library(ks_boost STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_src.cc)
target_include_directories(ks_boost SYSTEM PUBLIC ${KS_WIN_DEPS}/include)
target_compile_definitions(ks_boost PUBLIC BOOST_ALL_NO_LIB)
target_compile_options(ks_boost PRIVATE -w)
add_library(Boost::json ALIAS ks_boost)
add_library(Boost::url ALIAS ks_boost)
