#!/usr/bin/env bash
# Runs a command in a network namespace of its own, where test servers can stand in for sites on
# public-looking addresses and on a private one, and no connection can leave the machine:
#
#   tests/support/with-net-namespace.sh HOSTS_FILE command [argument...]
#
# Inside, the loopback interface is up and carries, besides 127.0.0.1 and ::1, the documentation
# addresses 192.0.2.10, 192.0.2.11, 192.0.2.12, 198.51.100.10 and 2001:db8::10 (public to the
# address guard) and 10.0.0.5 (private). HOSTS_FILE is bind-mounted over /etc/hosts, so the
# system resolver answers the test's names from it. When TALVORIA_NET_NAMESPACE_CA names a PEM
# bundle, it is bind-mounted over the system's certificate bundle, so that programs inside trust a
# test authority as they would a public one. When TALVORIA_NET_NAMESPACE_RESOLV_CONF names a file,
# it is bind-mounted over /etc/resolv.conf, so that the names the hosts file does not know are asked
# of a name server that the test serves inside.
#
# The namespace is made with an unprivileged user namespace (`unshare --user --map-root-user`), so
# no real root is needed. TALVORIA_NET_NAMESPACE=inner tells the command where it runs.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 HOSTS_FILE command [argument...]" >&2
  exit 2
fi

if [[ "${TALVORIA_NET_NAMESPACE:-}" != inner ]]; then
  exec unshare --user --map-root-user --net --mount \
    env TALVORIA_NET_NAMESPACE=inner "$0" "$@"
fi

hosts=$1
shift
ip link set lo up
for address in 192.0.2.10 192.0.2.11 192.0.2.12 198.51.100.10 10.0.0.5; do
  ip address add "$address/32" dev lo
done
ip address add 2001:db8::10/128 dev lo nodad
mount --bind "$hosts" /etc/hosts
if [[ -n "${TALVORIA_NET_NAMESPACE_RESOLV_CONF:-}" ]]; then
  mount --bind "$TALVORIA_NET_NAMESPACE_RESOLV_CONF" /etc/resolv.conf
fi
if [[ -n "${TALVORIA_NET_NAMESPACE_CA:-}" ]]; then
  mount --bind "$TALVORIA_NET_NAMESPACE_CA" /etc/ssl/certs/ca-certificates.crt
fi
exec "$@"
