# Every outside library the build links, found in one place. Packages come
# from Debian (scripts/setup); nothing is downloaded.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)

if(TAVIK_MIMALLOC)
  find_package(mimalloc REQUIRED)
endif()

if(TAVIK_TESTS)
  find_package(GTest REQUIRED)
endif()

if(TAVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The visual checker: scripts on Lua 5.4, GLSL checked with glslang, glTF
# models read with tinygltf, images judged by their headers (stb, libwebp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4-c++)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
find_package(glslang CONFIG REQUIRED)
# Large document snapshots are stored LZ4-packed.
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
find_package(TinyGLTF CONFIG REQUIRED)
