#!/usr/bin/env bash
# The rooms' include trees let a module see its own folder and the rooms it
# declares, nothing above: each probe below must compile, or must not.
# usage: check_includes.sh CXX LAYER_ROOT PUBLIC_INCLUDE_DIR
set -u
cxx=$1 root=$2 inc=$3
fails=0
probe() { # probe MODULE HEADER want(ok|refused)
  local out
  if out=$(printf '#include "%s"\n' "$2" | "$cxx" -std=c++20 -fsyntax-only -I"$root/$1" -I"$inc" -x c++ - 2>&1); then
    got=ok
  else
    got=refused
  fi
  if [ "$got" != "$3" ]; then
    echo "FAIL: $1 including $2: $got, expected $3"
    [ -n "$out" ] && echo "$out" | head -3
    fails=$((fails + 1))
  fi
}
# Down or sideways into a declared room: allowed.
probe qvoro_stream base/log.h ok
probe qvoro_core stream/parser.h ok
probe qvoro_core transport/lldev.h ok
probe qvoro_drivers core/params.h ok
probe qvoro_devdata core/capture_ctl.h ok
probe qvoro_api drivers/drivers.h ok
# Up a layer, or into a room not declared: refused.
probe qvoro_base stream/parser.h refused
probe qvoro_stream core/device.h refused
probe qvoro_record imgproc/cmap.h refused
probe qvoro_transport_usb core/device.h refused
probe qvoro_core drivers/drivers.h refused
probe qvoro_core devdata/param_file.h refused
probe qvoro_devdata drivers/drivers.h refused
probe qvoro_drivers api/boundary.h refused
# A room's private header stays private to it.
probe qvoro_drivers core/capture.h refused
[ $fails -eq 0 ] && echo "layers hold"
exit $fails
