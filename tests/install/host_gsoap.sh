#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What a host program built against an installed libwsanalytics needs of gSOAP, by the
# arrangement that the wsanalytics.pc on PKG_CONFIG_PATH names: when the library takes
# gSOAP from its host, gSOAP's C runtime with DOM glue of the program's own, generated
# into DIR; when gSOAP is bundled, nothing. Prints the extra compiler arguments, one a
# line.
#
#   host_gsoap.sh DIR
set -euo pipefail
dir="$1"

case "$(pkg-config --variable=gsoap wsanalytics)" in
host)
    mkdir -p "$dir"
    echo '#import "dom.h"' >"$dir/host.h"
    import="$(pkg-config --variable=prefix gsoap)/share/gsoap/import"
    soapcpp2 -c -CS -L -x -w -I"$import" -d "$dir" "$dir/host.h" >/dev/null 2>&1 ||
        { echo "host_gsoap.sh: soapcpp2 could not make the host's glue" >&2; exit 1; }
    printf '#include "soapH.h"\n#include "soap.nsmap"\n' >"$dir/namespaces.c"
    printf '%s\n' "-I$dir" "$dir/soapC.c" "$dir/namespaces.c"
    # shellcheck disable=SC2046 # the flags are lists of words
    printf '%s\n' $(pkg-config --cflags --libs gsoap)
    ;;
bundled) ;;
*) echo "host_gsoap.sh: wsanalytics.pc names no gSOAP arrangement" >&2; exit 1 ;;
esac
