# The build that scripts/test tests and scripts/demo shows: the same packages
# and the same configuration, so that both may share one build folder.
default_build_packages=(cmake ninja-build g++ zlib1g-dev libisal-dev libgtest-dev libasio-dev)

# configure_default_build DIR
configure_default_build() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON
}
