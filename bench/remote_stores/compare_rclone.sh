#!/bin/sh
# Times rclone copying 4 MiB objects to and from the same kind of loopback
# servers the store benchmark uses, so the two can be set side by side:
#   bench/remote_stores/compare_rclone.sh SFTP_PORT KEYFILE USER DIR WEBDAV_URL CAFILE
# (the store benchmark prints nothing of its servers; start them with the
# test peers or point this at any loopback sshd/Apache). Needs rclone
# (Debian package rclone).
set -eu
if ! command -v rclone >/dev/null 2>&1; then
  echo "rclone is not installed (apt-get install rclone)" >&2
  exit 2
fi
port=$1 key=$2 user=$3 dir=$4 davurl=$5 ca=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
for i in 1 2 3 4 5 6 7 8; do
  head -c 4194304 /dev/urandom > "$work/src/obj$i"
done
export RCLONE_CONFIG="$work/rclone.conf"
cat > "$RCLONE_CONFIG" <<CONF
[s]
type = sftp
host = 127.0.0.1
port = $port
user = $user
key_file = $key
known_hosts_file = $work/known_hosts
[d]
type = webdav
url = $davurl
vendor = other
CONF
ssh-keyscan -p "$port" 127.0.0.1 > "$work/known_hosts" 2>/dev/null
t() { s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
echo "sftp put 8x4MiB:   $(t rclone copy --transfers 1 "$work/src" "s:$dir/rc")s"
echo "sftp get 8x4MiB:   $(t rclone copy --transfers 1 "s:$dir/rc" "$work/back1")s"
echo "webdav put 8x4MiB: $(t rclone copy --transfers 1 --ca-cert "$ca" "$work/src" d:rc)s"
echo "webdav get 8x4MiB: $(t rclone copy --transfers 1 --ca-cert "$ca" d:rc "$work/back2")s"
