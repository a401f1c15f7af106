# The libraries of the Windows build, as the same targets the Linux build
# gets from Debian's packages. Compiled libraries come from the prefixes in
# ZV_MINGW_PREFIXES (scripts/windows-deps.sh); header-only ones (Boost,
# nlohmann/json) are the host's, reached through a folder that holds links
# to just them, so no other host header can shadow a MinGW one.

set(ZV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost nlohmann)
  if(NOT EXISTS ${ZV_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${ZV_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${ZV_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 APIs; Asio needs the version to pick its socket functions.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UTF8PROC_STATIC)
# gmtime_r and localtime_r, as on POSIX.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# One self-contained program: no libstdc++, libgcc or winpthread DLLs.
add_link_options(-static)
# GCC 12 under C++23 emits std::type_info::operator== inline in every object
# while the static libstdc++ also defines it (GCC bug 110572); the two are
# the same function, so the linker may keep either.
add_link_options(-Wl,--allow-multiple-definition)
# System libraries at the end of every link line, after the static
# libraries that need them.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -liphlpapi -lcrypt32 -lbcrypt -ladvapi32 -lshell32 -luser32")

add_library(zv_host_headers INTERFACE)
target_include_directories(zv_host_headers SYSTEM INTERFACE ${ZV_HOST_HEADERS})

add_library(Boost::headers ALIAS zv_host_headers)
add_library(Boost::system ALIAS zv_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS zv_host_headers)
add_library(zv_boost_url STATIC ${CMAKE_SOURCE_DIR}/cmake/windows/boost_url.cpp)
target_link_libraries(zv_boost_url PUBLIC zv_host_headers)
target_compile_definitions(zv_boost_url PUBLIC BOOST_URL_STATIC_LINK)
target_compile_options(zv_boost_url PRIVATE -w)
add_library(Boost::url ALIAS zv_boost_url)
add_library(zv_boost_json STATIC ${CMAKE_SOURCE_DIR}/cmake/windows/boost_json.cpp)
target_link_libraries(zv_boost_json PUBLIC zv_host_headers)
target_compile_definitions(zv_boost_json PUBLIC BOOST_JSON_STATIC_LINK)
target_compile_options(zv_boost_json PRIVATE -w)
add_library(Boost::json ALIAS zv_boost_json)

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(Threads REQUIRED)

find_path(ZV_RE2_INCLUDE re2/re2.h REQUIRED)
find_library(ZV_RE2_LIBRARY NAMES libre2.a re2 REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_include_directories(PkgConfig::RE2 INTERFACE ${ZV_RE2_INCLUDE})
target_link_libraries(PkgConfig::RE2 INTERFACE ${ZV_RE2_LIBRARY} Threads::Threads)

find_path(ZV_UTF8PROC_INCLUDE utf8proc.h REQUIRED)
find_library(ZV_UTF8PROC_LIBRARY NAMES libutf8proc.a utf8proc REQUIRED)
add_library(PkgConfig::UTF8PROC INTERFACE IMPORTED)
target_include_directories(PkgConfig::UTF8PROC INTERFACE ${ZV_UTF8PROC_INCLUDE})
target_link_libraries(PkgConfig::UTF8PROC INTERFACE ${ZV_UTF8PROC_LIBRARY})
