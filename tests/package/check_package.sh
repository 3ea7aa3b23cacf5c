#!/usr/bin/env bash
# usage: check_package.sh BUILD_DIR SOURCE_DIR
# Installs BUILD_DIR into a scratch prefix, then builds and runs a C11 program
# with pkg-config and a CMake project with find_package(qvoro).
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/qvoro include/qvoro.h include/qvoro.hpp lib/libqvoro.so lib/pkgconfig/qvoro.pc lib/cmake/qvoro/qvoroConfig.cmake \
    lib/udev/rules.d/70-qvoro.rules; do
  [ -e "$prefix/$f" ] || { echo "missing $f in the installed package"; exit 1; }
done
soname=$(objdump -p "$prefix/lib/libqvoro.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libqvoro.so.1" ] || { echo "soname is '$soname'"; exit 1; }
# Nothing but the C interface is visible.
if nm -D --defined-only "$prefix/lib/libqvoro.so" | awk '{print $3}' | grep -v -E '^(qvoro_|qv_|qvalgo_|g_atan2_LUT)' | grep -v '^_' | grep .; then
  echo "symbols outside the API are exported"; exit 1
fi

grep -q 'ATTR{idVendor}=="111b", ATTR{idProduct}=="1238", TAG+="uaccess"' "$prefix/lib/udev/rules.d/70-qvoro.rules" ||
  { echo "the udev rule does not name the camera"; exit 1; }

# The tool runs from the prefix as installed.
"$prefix/bin/qvoro" --version | grep -q "^v[0-9]" || { echo "bin/qvoro does not run"; exit 1; }

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc=${CC:-cc}
$cc -std=c11 -Wall -Wextra -Werror -pedantic "$src/consumer.c" -o "$work/consumer_c" $(pkg-config --cflags --libs qvoro)
(cd "$work" && LD_LIBRARY_PATH=$prefix/lib ./consumer_c)
grep -q "log start" "$work/consumer.log"

cmake -S "$src/cmake_consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
(cd "$work" && LD_LIBRARY_PATH=$prefix/lib "$work/cm/consumer_cmake")
# The C++ layer compiles as C++17, pedantic, from the prefix.
cxx=${CXX:-c++}
cat > "$work/consumer.cpp" <<'EOF'
#include <qvoro.hpp>
#include <string>
int main() {
    const qvoro::Error e("probe", QVORO_FAIL_ARG, "[probe] reason");
    return std::string(e.code_name()) == "QVORO_FAIL_ARG" && e.reason() == "[probe] reason" ? 0 : 1;
}
EOF
$cxx -std=c++17 -Wall -Wextra -Werror -pedantic "$work/consumer.cpp" -o "$work/consumer_cpp" \
  $(pkg-config --cflags --libs qvoro)
(cd "$work" && LD_LIBRARY_PATH=$prefix/lib ./consumer_cpp)

# The Python package, when the build made it, imports from the prefix's site
# folder and finds the library beside it without LD_LIBRARY_PATH.
if [ -d "$build/python/qvoro" ]; then
  site=$(ls -d "$prefix"/lib/python3*/site-packages)
  for f in __init__.py __init__.pyi py.typed; do
    [ -e "$site/qvoro/$f" ] || { echo "missing $f in the installed Python package"; exit 1; }
  done
  (cd "$work" && PYTHONPATH=$site /usr/bin/python3 -c "import qvoro; assert qvoro.version().startswith('v')")
fi
echo "package consumers: ok"
