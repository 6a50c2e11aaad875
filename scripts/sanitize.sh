# Sourced by scripts/build and scripts/test: maps SANITIZE to the CMake switch,
# the compiler and the default build directory. The ASan build is clang's: it
# holds the fuzz targets too (scripts/fuzz builds them through scripts/build).
case "${SANITIZE:-}" in
  "") VESK_SANITIZE=""; SANITIZE_CXX=""; default_dir=build ;;
  1 | address) VESK_SANITIZE=address; SANITIZE_CXX=clang++-16; default_dir=build-asan ;;
  thread) VESK_SANITIZE=thread; SANITIZE_CXX=""; default_dir=build-tsan ;;
  *) echo "SANITIZE must be empty, 1 (address) or thread, not '$SANITIZE'" >&2; exit 2 ;;
esac
BUILD_DIR=${BUILD_DIR:-$default_dir}
