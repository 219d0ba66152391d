#!/bin/sh
# Registered as the firewall's script include: the proxy's rules come back
# after every firewall reload.
exec /usr/bin/vexa-core firewall include
