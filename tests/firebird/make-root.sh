#!/usr/bin/env bash
# Makes a private Firebird root: the folder that the FIREBIRD environment variable points
# at for the tests and the server. It holds our firebird.conf and links to the system's
# plug-ins (the embedded engine), character sets and messages.
#
#   make-root.sh <folder> [<system Firebird folder>]
#
# The configuration:
#  - ServerMode = SuperClassic: several processes open one database file at once (each
#    with its own engine, sharing the lock table), instead of the first one taking it
#    exclusively;
#  - DefaultDbCachePages: the page cache of one attachment (each has its own in
#    SuperClassic), 256 pages of 16 KiB;
#  - Providers: the embedded engine first, so that a plain path opens the file in-process
#    without a server; "host:path" names fall through to the remote provider.
set -euo pipefail

root=${1:?usage: make-root.sh <folder> [<system Firebird folder>]}
system=${2:-}
if [ -z "$system" ]; then
  for candidate in /usr/lib/x86_64-linux-gnu/firebird/3.0 /usr/lib/aarch64-linux-gnu/firebird/3.0 \
                   /usr/lib/firebird/3.0 /opt/firebird; do
    if [ -e "$candidate/plugins/libEngine12.so" ]; then system=$candidate; break; fi
  done
fi
if [ -z "$system" ] || [ ! -e "$system/plugins/libEngine12.so" ]; then
  echo "make-root.sh: no Firebird engine plug-in found (install firebird3.0-server-core)" >&2
  exit 1
fi

mkdir -p "$root"
for entry in plugins intl UDF firebird.msg plugins.conf; do
  if [ -e "$system/$entry" ]; then
    ln -sfn "$system/$entry" "$root/$entry"
  fi
done

# Written last and through a temporary file: the build treats firebird.conf as the sign
# that the root is complete.
# Keep its settings alike to ComposeFirebirdConf (hosts/standalone/StandAloneServer.cpp).
cat > "$root/firebird.conf.tmp" <<'CONF'
# Private Firebird configuration of Quarn (made by tests/firebird/make-root.sh).
ServerMode = SuperClassic
Providers = Engine12, Remote, Loopback
# Embedded use only: no network listener is ever started from here.
RemoteBindAddress = 127.0.0.1
UdfAccess = None
ExternalFileAccess = None
# Each attachment has a page cache of its own (SuperClassic): pages a cache.
DefaultDbCachePages = 256
CONF
mv -f "$root/firebird.conf.tmp" "$root/firebird.conf"
