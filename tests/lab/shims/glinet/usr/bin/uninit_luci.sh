#!/bin/sh
# Lab stand-in for GL.iNet's script that hands the web interface from GL.iNet's own
# UI back to LuCI. Records the call so tests can see it ran.
echo "uninit_luci $(date +%s)" >> /tmp/lab-glinet.log
exit 0
