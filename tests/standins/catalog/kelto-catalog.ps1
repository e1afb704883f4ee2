#!/bin/sh
# Test catalog script (a shell script carrying the script's name). It answers every operation
# from its definition file, lines of "key=value":
#   detect=<exit code>                       detect run
#   detect_wait=<file>                       the detect run first waits until this file exists
#   url_exit=<exit code>                     get-installer-url run (0 writes the answer below)
#   installer_url= hosted_url= installer_sha256= installer_name=   the URL answer
#   url_json=<text>                          written instead of the answer built from the above
#   apply=<exit code>                        apply run
#   record=<file>                            every run appends its arguments to this file
definition=""; target=""; op="detect"
for a in "$@"; do :; done
args="$*"
while [ $# -gt 0 ]; do
  case "$1" in
    -definition) definition="$2"; shift 2 ;;
    -target) target="$2"; shift 2 ;;
    -getinstallerurl) op="url"; shift ;;
    -apply) op="apply"; shift ;;
    *) shift ;;
  esac
done
value() { sed -n "s/^$1=//p" "$definition" | head -n 1; }
record=$(value record)
if [ -n "$record" ]; then printf '%s\n' "$args" >> "$record"; fi
case "$op" in
  detect)
    gate=$(value detect_wait)
    if [ -n "$gate" ]; then while [ ! -e "$gate" ]; do sleep 0.05; done; fi
    exit "$(value detect)" ;;
  apply)
    if [ ! -f "$target" ]; then exit 18; fi
    exit "$(value apply)" ;;
  url)
    code=$(value url_exit); code=${code:-0}
    if [ "$code" = "0" ]; then
      json=$(value url_json)
      if [ -z "$json" ]; then
        json=$(printf '{"installer_url":"%s","hosted_url":"%s","installer_sha256":"%s","installer_name":"%s"}' \
          "$(value installer_url)" "$(value hosted_url)" "$(value installer_sha256)" "$(value installer_name)")
      fi
      printf '%s' "$json" > "$target"
    fi
    exit "$code" ;;
esac
