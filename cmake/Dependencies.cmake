# Third-party libraries: Boost (Asio, Beast, JSON, URL), OpenSSL 3, libcurl, RE2, threads.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
if(MINGW AND CMAKE_CROSSCOMPILING)
  # Windows cross build (scripts/windows.sh): Boost's headers of the Linux build, with the
  # compiled parts of JSON and URL built here from their single-source form.
  find_path(MNO_BOOST_INCLUDE_DIR boost/version.hpp REQUIRED NO_CMAKE_SYSTEM_PATH)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${MNO_BOOST_INCLUDE_DIR})
  target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
  foreach(part json url)
    add_library(mno_boost_${part} STATIC ${PROJECT_SOURCE_DIR}/src/platform/mingw/boost_${part}.cpp)
    target_link_libraries(mno_boost_${part} PUBLIC Boost::headers)
    target_compile_features(mno_boost_${part} PUBLIC cxx_std_23)
    add_library(Boost::${part} ALIAS mno_boost_${part})
  endforeach()
else()
  find_package(Boost 1.81 REQUIRED COMPONENTS json url)
endif()

find_package(re2 CONFIG QUIET)
if(NOT TARGET re2::re2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()

add_library(mno_deps INTERFACE)
target_link_libraries(mno_deps INTERFACE
  Boost::headers Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto CURL::libcurl re2::re2 fmt::fmt Threads::Threads)
if(WIN32)
  # Asio's sockets, and what OpenSSL and libcurl take from Windows when linked statically.
  target_link_libraries(mno_deps INTERFACE ws2_32 mswsock crypt32 bcrypt iphlpapi)
endif()
