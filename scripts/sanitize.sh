# Sourced by scripts/build and scripts/test: maps SANITIZE to the CMake switch,
# the default build directory and the sanitizers' run-time options.
case "${SANITIZE:-}" in
  "") VESK_SANITIZE=""; default_dir=build ;;
  1 | address) VESK_SANITIZE=address; default_dir=build-asan ;;
  thread) VESK_SANITIZE=thread; default_dir=build-tsan ;;
  *) echo "SANITIZE must be empty, 1 (address) or thread, not '$SANITIZE'" >&2; exit 2 ;;
esac
BUILD_DIR=${BUILD_DIR:-$default_dir}
