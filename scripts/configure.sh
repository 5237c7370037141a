# Sourced by the build scripts. configure DIR [CMAKE OPTION...] configures the
# project into DIR: a new build folder with Ninja, where it is installed (an
# existing folder keeps the generator it was made with).
configure() {
  local dir=$1
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
}
