#!/bin/sh
# Runs a test binary with umockdev's preload library, so libusb in it sees emulated devices.
# Under AddressSanitizer the preload library comes first, which ASan tolerates with this option.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
