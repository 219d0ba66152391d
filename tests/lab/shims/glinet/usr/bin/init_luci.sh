#!/bin/sh
# Lab stand-in for GL.iNet's script that sets LuCI up beside GL.iNet's own UI.
# Records the call so tests can see it ran.
echo "init_luci $(date +%s)" >> /tmp/lab-glinet.log
exit 0
