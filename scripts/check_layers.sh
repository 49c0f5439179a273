#!/usr/bin/env bash
# Fails, listing file:line, on an include of app/ that goes up a layer; the
# layers and the rules are in check_layers.py.
exec python3 "$(dirname "$0")/check_layers.py" "$@"
