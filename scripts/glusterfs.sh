#!/usr/bin/env bash
# A GlusterFS volume for the shared-store tests, as two hosts of a team would
# see one: a private glusterd bound to 127.0.0.1, a replica-2 volume of two
# bricks on this machine, FUSE-mounted twice.
#   glusterfs.sh start DIR   mounts DIR/a and DIR/b (the bricks in DIR/bricks),
#                            and DIR/slow through a client whose clock runs
#                            an hour behind, where libfaketime is installed
#   glusterfs.sh stop DIR    unmounts them and ends every process that start
#                            began, each by the id it recorded
# Exits 3 with the reason on stderr where GlusterFS or FUSE cannot run here.
set -euo pipefail
cmd=${1:-} dir=${2:-}
case "$cmd" in start | stop) ;; *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;; esac
[ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
volume=orvane-test
unavailable() { echo "$*" >&2; exit 3; }

# Every pid file glusterd keeps for the volume's bricks and its self-heal daemon.
volume_pids() {
  local d
  for d in "/var/run/gluster/vols/$volume" "/var/run/gluster/shd/$volume"; do
    if [ -d "$d" ]; then find "$d" -name '*.pid' -exec cat {} +; fi
  done
}

# Ends what start began: the mounts (lazily where one is busy), the volume if
# glusterd still has it, then every recorded process. A step that fails
# fails the stop.
stop() {
  local pids="" m pid alive=""
  if [ -f "$dir/pids" ]; then pids=$(cat "$dir/pids"); fi
  pids="$pids $(volume_pids)"
  for m in a b slow; do
    if mountpoint -q "$dir/$m"; then
      if ! umount "$dir/$m"; then umount -l "$dir/$m"; fi
    fi
  done
  if [ -f "$dir/glusterd.pid" ] && kill -0 "$(cat "$dir/glusterd.pid")" 2>/dev/null; then
    if timeout 60 gluster --mode=script volume info "$volume" >/dev/null 2>&1; then
      timeout 60 gluster --mode=script volume stop "$volume" force >/dev/null
      timeout 60 gluster --mode=script volume delete "$volume" >/dev/null
    fi
    pids="$pids $(cat "$dir/glusterd.pid")"
  fi
  # Each is ours; one already gone has ended by itself.
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  done
  for _ in $(seq 50); do
    alive=""
    for pid in $pids; do
      if kill -0 "$pid" 2>/dev/null; then alive="$alive $pid"; fi
    done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for pid in $alive; do kill -9 "$pid"; done
  rm -f "$dir/pids" "$dir/glusterd.pid"
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

command -v glusterd >/dev/null && command -v gluster >/dev/null && command -v glusterfs >/dev/null ||
  unavailable "GlusterFS is not installed (Debian's glusterfs-server and glusterfs-client)"
[ -c /dev/fuse ] || unavailable "no /dev/fuse: FUSE cannot run here"
[ "$(id -u)" = 0 ] || unavailable "glusterd and FUSE mounts need root"
# Bricks must be named by a host name, not localhost: one that resolves to 127.0.0.1.
host=$(hostname)
case "$(getent ahostsv4 "$host" | awk '{print $1; exit}')" in
  127.*) ;;
  *) unavailable "the host name $host does not resolve to a loopback address" ;;
esac
stop  # what an earlier run left
if ss -ltn 2>/dev/null | grep -q ':24007 '; then
  unavailable "port 24007 is taken: another glusterd runs on this machine"
fi
rm -rf "$dir/lib" "$dir/bricks"
mkdir -p "$dir/lib" "$dir/log" "$dir/bricks/1" "$dir/bricks/2" "$dir/a" "$dir/b" "$dir/slow"
cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/lib
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
    option max-port 60999
end-volume
EOF
trap 'stop' ERR
glusterd -f "$dir/glusterd.vol" -p "$dir/glusterd.pid" -l "$dir/log/glusterd.log"
for _ in $(seq 300); do
  timeout 10 gluster --mode=script volume list >/dev/null 2>&1 && break
  sleep 0.1
done
timeout 60 gluster --mode=script volume create "$volume" replica 2 \
  "$host:$dir/bricks/1" "$host:$dir/bricks/2" force >"$dir/log/create.log"
timeout 60 gluster --mode=script volume start "$volume" >"$dir/log/start.log"
mount_client() {  # mount_client NAME [environment...]
  local m=$1
  shift
  timeout 60 env "$@" glusterfs --volfile-server="$host" --volfile-id="$volume" -p "$dir/$m.pid" \
    --log-file="$dir/log/mount-$m.log" "$dir/$m"
  for _ in $(seq 300); do
    mountpoint -q "$dir/$m" && break
    sleep 0.1
  done
  mountpoint -q "$dir/$m" || { echo "the mount $dir/$m did not appear" >&2; false; }
  cat "$dir/$m.pid" >>"$dir/pids"
}
: >"$dir/pids"
mount_client a
mount_client b
faketime_lib=$(find /usr/lib -name libfaketime.so.1 2>/dev/null | head -n 1)
if [ -n "$faketime_lib" ]; then
  mount_client slow LD_PRELOAD="$faketime_lib" FAKETIME=-3600
fi
volume_pids >>"$dir/pids"
echo "glusterfs: volume $volume mounted at $dir/a and $dir/b"
